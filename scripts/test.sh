#!/usr/bin/env bash
# Sets up the machine, then builds and tests the project in each CI configuration (`--help` lists them),
# one after another: a failed configuration does not stop the next, and the run ends with the last
# lines of each failed one's log, a table of each one's result and time, then `N passed, N failed`.
# The exit status is non-zero when any failed.
#
#   scripts/test.sh [CONFIGURATION ...]      (default: every configuration, in the listed order)
#
# Each configuration builds into build/CONFIGURATION (memcheck reuses build/normal); its output is also
# kept in build/logs/CONFIGURATION.log. QS_JOBS sets the build and test jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

all=(normal asan tsan windows wine fuzz memcheck)
declare -A about=(
  [normal]="g++, all tests and the benchmarks (built, smoke-run)"
  [asan]="clang-14 with AddressSanitizer and UndefinedBehaviorSanitizer, all tests"
  [tsan]="clang-14 with ThreadSanitizer, the threaded tests"
  [windows]="the Windows DLL cross-built with mingw-w64 (scripts/build-windows.sh), warnings failing it"
  [wine]="that DLL under Wine: its tables, the probe scenarios, decoding beside stand-ins of ours (tests/wine/run.sh, docs/WINE.md; skipped without wine64)"
  [fuzz]="clang-14 libFuzzer targets (ASan+UBSan): seed replay, then a bounded run of each (QS_FUZZ_SECONDS, 75 s)"
  [memcheck]="the end-to-end tests on the tiny streams under valgrind's memcheck (the normal build)"
)

usage() {
  echo "usage: scripts/test.sh [CONFIGURATION ...]"
  echo "Builds and tests each CONFIGURATION (default: all, in this order) and ends with a table of the results:"
  local c
  for c in "${all[@]}"; do printf '  %-9s %s\n' "$c" "${about[$c]}"; done
  echo "Environment: QS_JOBS build and test jobs (default: one per core); QS_FUZZ_SECONDS seconds of each fuzz target."
}

configs=()
for a in "$@"; do
  case $a in
    -h | --help) usage; exit 0 ;;
    -*) echo "scripts/test.sh: unknown option $a" >&2; usage >&2; exit 2 ;;
  esac
  [ -n "${about[$a]+set}" ] || { echo "scripts/test.sh: unknown configuration $a" >&2; usage >&2; exit 2; }
  configs+=("$a")
done
[ ${#configs[@]} -gt 0 ] || configs=("${all[@]}")
jobs=${QS_JOBS:-$(nproc)}

"$root/scripts/setup.sh"

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$root/build/$dir" -G Ninja "$@" >/dev/null
}

run_normal() {
  configure normal -DQS_BUILD_BENCH=ON
  cmake --build "$root/build/normal" -j "$jobs"
  ctest --test-dir "$root/build/normal" --output-on-failure -j "$jobs"
}
run_asan() {
  CC=clang-14 CXX=clang++-14 configure asan -DQS_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$root/build/asan" -j "$jobs"
  ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" -LE bench
}
run_tsan() {
  CC=clang-14 CXX=clang++-14 configure tsan -DQS_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$root/build/tsan" -j "$jobs" --target threads_tests
  ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" -L threads
}
run_windows() {
  "$root/scripts/build-windows.sh"
}
run_wine() {
  "$root/tests/wine/run.sh" "$root/build/wine"
}
run_fuzz() {
  CC=clang-14 CXX=clang++-14 configure fuzz -DQS_SANITIZE=address -DQS_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$root/build/fuzz" -j "$jobs" --target decoder_fuzzer input_queue_fuzzer
  ctest --test-dir "$root/build/fuzz" --output-on-failure -L fuzz
  "$root/fuzz/run-fuzzers.sh" "$root/build/fuzz" "${QS_FUZZ_SECONDS:-75}"
}
run_memcheck() {
  configure normal -DQS_BUILD_BENCH=ON
  cmake --build "$root/build/normal" -j "$jobs" --target e2e_tests
  "$root/scripts/memcheck.sh" "$root/build/normal"
}

mkdir -p "$root/build/logs"
results=()
failed_logs=()
passed=0 failed=0 skipped=0
for c in "${configs[@]}"; do
  log=build/logs/$c.log
  echo "=== $c: ${about[$c]}"
  start=$SECONDS
  # A subshell of its own, so that the first failing command ends this configuration only.
  set +e
  ( set -e; "run_$c" ) 2>&1 | tee "$root/$log"
  status=${PIPESTATUS[0]}
  set -e
  seconds=$((SECONDS - start))
  if [ "$status" -ne 0 ]; then
    result="FAILED ($status)"; failed=$((failed + 1))
  elif grep -q "^$c: skipped:" "$root/$log"; then
    result=skipped; skipped=$((skipped + 1))
  else
    result=passed; passed=$((passed + 1))
  fi
  echo "=== $c: $result in $seconds s"
  results+=("$(printf '%-13s  %-10s  %3d:%02d  %s' "$c" "$result" $((seconds / 60)) $((seconds % 60)) "$log")")
  [ "$status" -eq 0 ] || failed_logs+=("$log")
done

# A failure's cause again, next to the table: a run whose output is read from its end (CI keeps only
# the last part) shows why each failed configuration failed.
for log in "${failed_logs[@]}"; do
  echo
  echo "--- the end of $log:"
  tail -n 40 "$root/$log"
done
echo
printf '%-13s  %-10s  %6s  %s\n' configuration result time log
printf '%s\n' "${results[@]}"
summary="$passed passed, $failed failed"
[ "$skipped" -eq 0 ] || summary+=", $skipped skipped"
echo "$summary"
[ "$failed" -eq 0 ]
