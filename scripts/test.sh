#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)
# Optimised without debug information: the suite builds in about half the
# time and its binaries are a fraction of the size.
# The benchmarks are not part of the suite (every developer build makes
# them); leaving them out saves an eighth of the build.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2" -DVELLUMARK_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$jobs"
cd build
ctest --output-on-failure -j "$jobs" --timeout 300
