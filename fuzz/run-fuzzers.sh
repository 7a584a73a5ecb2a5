#!/usr/bin/env bash
# Fuzzes both targets of a libFuzzer build for a bounded time each, starting
# from the seed corpora, and prints each run's executions and coverage.
#   fuzz/run-fuzzers.sh BUILD_DIR [SECONDS_EACH (default 60)] [TARGET ...]
# BUILD_DIR is a clang-14 build with -DQS_SANITIZE=address -DQS_BUILD_FUZZ=ON
# whose fuzz targets are built. The grown corpus is kept in
# BUILD_DIR/fuzz/corpus/<target>; inputs that fail are written to
# BUILD_DIR/fuzz/artifacts/. Exit status non-zero when any input failed.
set -euo pipefail
build=$(cd "$1" && pwd); shift
src=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-60}; [ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decoder input_queue)

dir=$build/fuzz
mkdir -p "$dir/artifacts"
status=0
for t in "${targets[@]}"; do
  corpus=$dir/corpus/$t
  mkdir -p "$corpus"
  log=$dir/$t.log
  # -rss_limit: each input opens a session; -timeout: one input may not take
  # ten seconds (a hang is a failure); -dict: start codes and NAL headers.
  # The plug-in's error trace goes to the log.
  set +e
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 -dict="$src/nal.dict" \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" "$corpus" "$dir/seeds/$t" >"$log" 2>&1
  rc=$?
  set -e
  done_line=$(grep -E '^#[0-9]+.*DONE' "$log" | tail -1 || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "$t: ${runs:-?} executions in ${seconds} s; ${done_line:-no DONE line}"
  if [ $rc -ne 0 ]; then
    echo "$t: FAILED (exit $rc); the end of $log:" >&2
    grep -v '^Return on error\|^$\|^: Success' "$log" | tail -40 >&2
    status=1
  fi
done
exit $status
