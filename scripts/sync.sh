#!/usr/bin/env bash
# Builds vellumark and runs `vellumark sync` in the directory it was called from.
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/configure.sh
cmake --build build -j "$(nproc)" --target vellumark
cd "$here"
exec "$(dirname "$0")/../build/vellumark" sync "$@"
