#!/usr/bin/env bash
# Line coverage of the plug-in's files by a fuzz corpus, per file.
#   fuzz/coverage.sh COVERAGE_BUILD_DIR TARGET CORPUS_DIR...
# COVERAGE_BUILD_DIR is a clang-14 build of the fuzz targets with source
# coverage and no sanitizer:
#   CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz-cov -G Ninja -DQS_BUILD_FUZZ=ON -DQS_BUILD_TESTS=OFF \
#     -DCMAKE_C_FLAGS='-fprofile-instr-generate -fcoverage-mapping' \
#     -DCMAKE_CXX_FLAGS='-fprofile-instr-generate -fcoverage-mapping' \
#     -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate
#   cmake --build build/fuzz-cov --target decoder_fuzzer input_queue_fuzzer
# Every input of the corpora runs once; the report lists src/ only.
set -euo pipefail
build=$(cd "$1" && pwd); target=$2; shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
LLVM_PROFILE_FILE="$work/run.profraw" "$build/fuzz/${target}_fuzzer" -runs=0 "$@" >"$work/log" 2>&1 || {
  echo "replay failed; the end of its log:" >&2; tail -20 "$work/log" >&2; exit 1; }
llvm-profdata-14 merge -sparse "$work/run.profraw" -o "$work/run.profdata"
llvm-cov-14 report "$build/fuzz/${target}_fuzzer" -instr-profile="$work/run.profdata" \
  "$root/src" 2>/dev/null | sed "s|$root/||"
