#!/usr/bin/env bash
# Prints the reason of every test that the last ctest run in BUILD_DIR skipped, which ctest itself does not
# show. GoogleTest writes the reason on the line after "FILE:LINE: Skipped". Run by ctest after the tests
# (CTEST_CUSTOM_POST_TEST, written by tests/CMakeLists.txt).
#   scripts/skip-reasons.sh BUILD_DIR
set -euo pipefail
# While ctest runs (and runs this) the log is LastTest.log.tmp; LastTest.log is the run before.
log=$1/Testing/Temporary/LastTest.log
[ -f "$log.tmp" ] && log=$log.tmp
[ -f "$log" ] || exit 0
awk '/: Skipped$/ { getline reason }
     /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ {
       print "skipped: " $4 ": " (reason == "" ? "(no reason given)" : reason); reason = ""
     }' "$log"
