#!/usr/bin/env bash
# The full crash-point sweep: every file-changing call of every swept command
# is killed, the scenarios the suite skips for known faults included. The
# suite kills at every call of the small commands and at a stride of the
# large ones; run this before closing work on crash safety.
#
#   bench/crashsweep/sweep.sh [jobs]    (default: half the cores)
#
# Prints one line per scenario (calls counted, kills, invariant failures,
# debris after a rerun) and a total; every failure and leftover, with the
# call it was killed at, goes to build/crashsweep.log.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${1:-$(( ($(nproc) + 1) / 2 ))}
[ -f build/build.ninja ] || ./scripts/configure.sh
ninja -C build test_main vellumark vm_cursor_commit >/dev/null
log=build/crashsweep.log
: > "$log"
pids=()
for ((i = 0; i < jobs; i++)); do
  GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i VELLUMARK_SWEEP_STRIDE=1 VELLUMARK_SWEEP_ALL=1 \
    build/src/main/test_main --gtest_filter='*Sweep*:-CrashSweepTool.*' > "build/crashsweep.$i.out" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done
for ((i = 0; i < jobs; i++)); do
  # Each summary once: a failing test repeats it without the mark.
  awk '/^\[sweep\]/ { on = 1; print; next } on && /^  (failure|debris): / { print; next } { on = 0 }' \
    "build/crashsweep.$i.out" >> "$log"
  rm -f "build/crashsweep.$i.out"
done
grep '^\[sweep\]' "$log" | sed 's/^\[sweep\] //' | sort
awk '/^\[sweep\]/ {
       for (i = 1; i <= NF; i++) {
         if ($(i+1) == "calls,") c += $i
         if ($(i+1) == "kills") k += $i
         if ($(i+1) == "invariant") f += $i
         if ($(i+1) == "debris") d += $i
       }
     }
     END { printf "total: %d calls, %d kills, %d invariant failures, %d debris after a rerun (details: '"$log"')\n", c, k, f, d }' "$log"
