#!/usr/bin/env bash
# Configures build/ the one way that scripts/sync.sh and scripts/test.sh
# both use, so that neither rebuilds what the other has built.
# Optimised without debug information: the suite builds in about half the
# time and its binaries are a fraction of the size.
# The benchmarks are not part of the suite (every developer build makes
# them); leaving them out saves an eighth of the build.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2" -DVELLUMARK_BUILD_BENCH=OFF >/dev/null
