#!/usr/bin/env bash
# Sets up the machine, then builds and tests the project in every CI configuration:
#   normal   g++, all tests and the benchmarks (built, smoke-run)
#   asan     clang-14 with AddressSanitizer and UndefinedBehaviorSanitizer, all tests
#   tsan     clang-14 with ThreadSanitizer, the threaded tests
#   windows  the Windows DLL cross-built with mingw-w64 (scripts/build-windows.sh), warnings failing it
#   wine     that DLL loaded by Windows hosts under Wine: its tables, the probe scenarios and
#            decoding on the Direct3D 9 path beside stand-ins of ours (tests/wine/run.sh,
#            docs/WINE.md; skipped with a message when wine64 is not installed)
#   fuzz     clang-14 libFuzzer targets (ASan+UBSan): seed replay, then bounded fuzz runs
#   memcheck the end-to-end tests on the tiny streams under valgrind (the normal build)
# Usage: scripts/test.sh [normal|asan|tsan|windows|wine|fuzz|memcheck ...]   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

"$root/scripts/setup.sh"

configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(normal asan tsan windows wine fuzz memcheck)
jobs=$(nproc)

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$root/build/$dir" -G Ninja "$@" >/dev/null
}

for c in "${configs[@]}"; do
  start=$(date +%s)
  echo "=== $c"
  case $c in
    normal)
      configure normal -DQS_BUILD_BENCH=ON
      cmake --build "$root/build/normal" -j "$jobs"
      ctest --test-dir "$root/build/normal" --output-on-failure -j "$jobs"
      ;;
    asan)
      CC=clang-14 CXX=clang++-14 configure asan -DQS_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo
      cmake --build "$root/build/asan" -j "$jobs"
      ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" -LE bench
      ;;
    tsan)
      CC=clang-14 CXX=clang++-14 configure tsan -DQS_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
      cmake --build "$root/build/tsan" -j "$jobs" --target threads_tests
      ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" -L threads
      ;;
    windows)
      "$root/scripts/build-windows.sh"
      ;;
    wine)
      "$root/tests/wine/run.sh" "$root/build/wine"
      ;;
    fuzz)
      CC=clang-14 CXX=clang++-14 configure fuzz -DQS_SANITIZE=address -DQS_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
      cmake --build "$root/build/fuzz" -j "$jobs" --target decoder_fuzzer input_queue_fuzzer
      ctest --test-dir "$root/build/fuzz" --output-on-failure -L fuzz
      "$root/fuzz/run-fuzzers.sh" "$root/build/fuzz" "${QS_FUZZ_SECONDS:-75}"
      ;;
    memcheck)
      configure normal -DQS_BUILD_BENCH=ON
      cmake --build "$root/build/normal" -j "$jobs" --target e2e_tests
      "$root/scripts/memcheck.sh" "$root/build/normal"
      ;;
    *)
      echo "unknown configuration: $c" >&2
      exit 2
      ;;
  esac
  echo "=== $c passed in $(( $(date +%s) - start )) s"
done
