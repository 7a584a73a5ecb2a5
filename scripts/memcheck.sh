#!/usr/bin/env bash
# The end-to-end tests on the tiny streams under valgrind's memcheck: every
# picture through the plug-in's shared library on the emulated runtime, both
# paths and both modes, whole, random and one-byte pieces. Memcheck slows
# decoding about 48 times, so only the cases made of 96x64 streams run (also
# their end markers and new streams); their planes stay below the parallel
# copy's split, so the copy's helper thread never starts.
#   scripts/memcheck.sh BUILD_DIR [GTEST_FILTER]
# BUILD_DIR is a plain (g++) build with e2e_tests built. Exit status non-zero
# on any memcheck error or definite/possible leak.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
filter=${2:-'*/avc_tiny*:*/hevc_tiny*:EndToEndSetup.*-*320x240*:*crop*'}
export LD_LIBRARY_PATH=$build/emulator${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
exec valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite,possible --errors-for-leak-kinds=definite,possible \
  --suppressions="$root/tests/valgrind.supp" --num-callers=30 \
  "$build/tests/e2e_tests" --gtest_filter="$filter"
