#!/usr/bin/env bash
# Configures build/ the one way that scripts/sync.sh and scripts/test.sh
# both use, so that neither rebuilds what the other has built.
# Optimised without debug information: the suite builds in about half the
# time and its binaries are a fraction of the size.
# The benchmarks are not part of the suite (every developer build makes
# them); leaving them out saves an eighth of the build.
# Warnings are errors here, in the build CI runs (through scripts/test.sh),
# and not only in scripts/test.sh: a flag that differed between the two
# scripts would rebuild everything each time the other one ran.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2" -DVELLUMARK_BUILD_BENCH=OFF \
  -DVELLUMARK_WERROR=ON >/dev/null
