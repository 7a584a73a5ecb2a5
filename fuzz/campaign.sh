#!/usr/bin/env bash
# A fuzz campaign: each target for a number of executions across parallel
# libFuzzer jobs, from the seeds and the regression inputs, then the totals.
#   fuzz/campaign.sh BUILD_DIR [EXECUTIONS_PER_TARGET (10000000)] [JOBS (6)] [SECONDS_LIMIT (0: none)] [TARGET ...]
# BUILD_DIR is a clang-14 build with -DQS_SANITIZE=address -DQS_BUILD_FUZZ=ON.
# The jobs share BUILD_DIR/fuzz/campaign/<target>/corpus and write their logs
# (fuzz-<n>.log) and any failing input (crash-*, leak-*, timeout-*) next to
# it. Coverage of the corpus before and after: fuzz/coverage.sh.
# QS_FUZZ_MAX_LEN (default 16384) bounds the input size; smaller inputs run
# faster (fewer pictures and calls each). ASan's quarantine of freed memory is
# 64 MiB instead of 256: each job's resident size and the page faults of
# fresh memory go down, and a use after free is still caught while the
# block waits among the last 64 MiB freed. The targets' standard error
# stream is discarded (-close_fd_mask=2): the plug-in's error trace and
# libavcodec's messages on corrupt input would fill the logs at some 0.5 MB a
# second per job, while libFuzzer's status lines, the sanitizers' reports and
# a failed check's reason still reach them. The jobs read each other's new
# inputs from the shared corpus every 10 s instead of every second: with
# tens of thousands of files, listing the directory took 5 % of a job.
set -euo pipefail
build=$(cd "$1" && pwd); shift
executions=${1:-10000000}; [ $# -gt 0 ] && shift
jobs=${1:-6}; [ $# -gt 0 ] && shift
limit=${1:-0}; [ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decoder input_queue)
src=$(cd "$(dirname "$0")" && pwd)

status=0
for t in "${targets[@]}"; do
  dir=$build/fuzz/campaign/$t
  mkdir -p "$dir/corpus"
  inputs=("$dir/corpus" "$build/fuzz/seeds/$t")
  [ -d "$src/regressions/$t" ] && inputs+=("$src/regressions/$t")
  start=$(date +%s)
  (
    cd "$dir"
    rm -f fuzz-*.log
    ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=64 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz/${t}_fuzzer" -jobs="$jobs" -workers="$jobs" -runs=$(( (executions + jobs - 1) / jobs )) \
      -max_total_time="$limit" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 -reload=10 -max_len="${QS_FUZZ_MAX_LEN:-16384}" -dict="$src/nal.dict" \
      -print_final_stats=1 -artifact_prefix="$dir/" "${inputs[@]}" >"$dir/campaign.log" 2>&1 || true
  )
  seconds=$(( $(date +%s) - start ))
  runs=$(cat "$dir"/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
  findings=$(find "$dir" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*' \
             -o -maxdepth 1 -name 'oom-*' | wc -l)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  echo "$t: $runs executions in $seconds s over $jobs jobs ($(( runs / (seconds > 0 ? seconds : 1) / jobs )) per second per job); $findings findings; corpus $corpus inputs"
  [ "$findings" -eq 0 ] || status=1
done
exit $status
