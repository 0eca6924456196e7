#!/usr/bin/env bash
# Runs every fuzz target with libFuzzer for a bounded time (FUZZ_SECONDS per
# target, default 60) in build-fuzz/. Needs clang and its libFuzzer runtime
# (scripts/setup.sh installs both). Inputs that crash a target are kept in
# fuzz/regressions/<target>/, which the ordinary test suite replays; commit
# them together with the fix.
#   scripts/fuzz.sh                 all targets
#   scripts/fuzz.sh decoder ftsquery
#   FUZZ_SECONDS=600 FUZZ_JOBS=2 scripts/fuzz.sh transcript
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(transcript decoder markdown ftsquery)

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is not installed (run scripts/setup.sh)" >&2
  exit 2
fi
if [ ! -d build-fuzz ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELLUMARK_FUZZ=ON -DVELLUMARK_BUILD_BENCH=OFF \
    $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
ninja -C build-fuzz -j"${FUZZ_BUILD_JOBS:-3}" "${targets[@]/#/fuzz_}"

# FUZZ_JOBS > 1 runs parallel jobs (libFuzzer then writes fuzz-<n>.log here).
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
status=0
for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$t
  kept=fuzz/regressions/$t
  mkdir -p "$corpus" "$kept"
  echo "== fuzz_$t for ${seconds}s"
  # The working corpus grows in build-fuzz; seeds and kept inputs are read only.
  if ! ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=1048576 \
      ${parallel[@]+"${parallel[@]}"} -artifact_prefix="$kept/" -print_final_stats=1 \
      "$corpus" fuzz/seeds/"$t" "$kept"; then
    echo "fuzz_$t found a failure; the input is in $kept/" >&2
    status=1
  fi
done
exit $status
