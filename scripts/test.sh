#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)
# Many tests wait on child processes, pseudo-terminals and file events rather
# than computing: on a small machine twice as many tests as cores finish
# sooner for the same CPU.
test_jobs=$(( jobs < 4 ? 2 * jobs : jobs ))
./scripts/configure.sh
cmake --build build -j "$jobs"
cd build
ctest --output-on-failure -j "$test_jobs"
