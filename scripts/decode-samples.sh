#!/usr/bin/env bash
# The main job: decodes a sample H.264 and a sample HEVC stream through the
# plug-in exactly as a host application does (qsdecode loads the shared
# library and feeds it the stream in pieces), on the emulated Quick Sync
# runtime, in every output mode the plug-in offers, and shows that every
# delivered picture is the picture FFmpeg decodes at the same position.
#
# Usage: scripts/decode-samples.sh     (installs what is missing, builds in build/normal,
#                                      or in $QS_BUILD_DIR when that is set)
set -euo pipefail

usage() {
  echo "usage: scripts/decode-samples.sh"
  echo "Installs what is missing, builds qsdecode and the plug-in, makes a sample H.264 and a sample HEVC"
  echo "stream with ffmpeg and decodes each through the plug-in on the emulated runtime (Direct3D 9 and 11,"
  echo "zero-copy, and copy-out for H.264), comparing every picture with FFmpeg's decode."
  echo "Environment: QS_BUILD_DIR build folder (default: build/normal); QS_JOBS build jobs (default: one per core)."
}
if [ $# -gt 0 ]; then
  case $1 in -h | --help) usage; exit 0 ;; esac
  echo "scripts/decode-samples.sh: unknown argument $1" >&2
  usage >&2
  exit 2
fi
cd "$(dirname "$0")/.."
root=$PWD
build=${QS_BUILD_DIR:-$root/build/normal}
samples=$build/samples

"$root/scripts/setup.sh"

echo "=== building the plug-in, the emulated runtime and qsdecode in $build"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "${QS_JOBS:-$(nproc)}" --target qsdecode

echo "=== making the sample streams with ffmpeg (libx264, libx265) and FFmpeg's own decode of them"
"$root/tests/streams/make-streams.sh" "$samples" sample_avc sample_hevc

qsdecode=$build/tools/qsdecode/qsdecode
failed=0

# stream label mode-option [machine-option]
check() {
  local name=$1 label=$2 mode=$3 machine=${4:-}
  local stream ref got path="Direct3D 9"
  [ -z "$machine" ] || path="Direct3D 11"
  stream=$(ls "$samples/$name".26[45])
  ref=$samples/$name.md5
  got=$samples/$name.${mode#--}${machine:+.${machine#--}}.md5
  echo "--- $label, $path path, ${mode#--}: qsdecode --md5 $mode${machine:+ $machine} --chunk 4096 ${stream#"$root"/}"
  # shellcheck disable=SC2086  # $machine is empty or one option
  if ! "$qsdecode" --md5 --no-progress "$mode" $machine --chunk 4096 "$stream" >"$got"; then
    echo "FAILED: qsdecode ended with an error"
    failed=1
    return
  fi
  local total delivered
  total=$(grep -vc '^#' "$ref")
  delivered=$(grep -vc '^#' "$got")
  # qsdecode ends the stream with its end-of-stream NAL unit, on which the
  # plug-in drains: every picture comes out, each FFmpeg's picture of the same
  # position, line for line.
  if [ "$delivered" -eq "$total" ] && diff -q "$ref" "$got" >/dev/null; then
    echo "OK: $delivered of $total pictures delivered, each equal to FFmpeg's decode"
  else
    echo "FAILED: $delivered of $total pictures delivered, or they differ from FFmpeg's decode:"
    diff "$ref" "$got" | head -n 10 || true
    failed=1
  fi
}

# The simulated machine's Intel adapter is listed by Direct3D 9 by default;
# --d3d11 hides it there, so that the plug-in takes the Direct3D 11 path.
for machine in "" --d3d11; do
  check sample_avc "H.264 640x360" --zero-copy $machine
  check sample_avc "H.264 640x360" --copy-out $machine
  check sample_hevc "HEVC 640x360" --zero-copy $machine
done

if [ $failed -ne 0 ]; then
  echo "=== decode-samples: FAILED"
  exit 1
fi
echo "=== decode-samples: every picture delivered and equal to FFmpeg's decode"
