#!/usr/bin/env bash
# Makes the small H.264 and HEVC test streams and FFmpeg's reference decode of each.
#
#   tests/streams/make-streams.sh OUTDIR [NAME ...]     (default: every test stream below)
#
# The unit_* and emu_* streams are the unit and emulator tests' own, each made its own way
# (own_streams below): NAME.264 or NAME.265, and NAME.md5 where the table says so.
# The sample_* streams are the README's demonstration; the others are the test set.
# Without names it also makes the container clips (ctr_*, with their own NAME.md5 of
# `ffmpeg -i NAME.EXT`) and the inputs of the tool's stream-parameter tests (param_*).
# For each stream NAME it writes into OUTDIR:
#   NAME.264 or NAME.265   Annex B elementary stream (libx264 / libx265, B-frames on)
#   NAME.md5               ffmpeg -f framemd5 -pix_fmt nv12 of it (one line per picture)
#   NAME.info              codec=, width=, height=, frames=, dpb= (the stream's DPB size
#                          from its sequence parameter set), one per line
#
# The reference decode runs with -flags unaligned: without it libavcodec moves a crop
# window that starts at a column not aligned for its SIMD back to column 0, so the
# reference of the top/left-cropped streams would show the wrong window.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 OUTDIR [NAME ...]" >&2
  exit 2
fi
out=$1; shift
mkdir -p "$out"

# name  codec  size  frames  metadata-filter options ("-" for none)  reference frames
streams=(
  "avc_320x240   avc  320x240 40 -                           3"
  "avc_w200      avc  200x120 30 -                           3"
  "avc_crop_rb   avc  320x240 30 crop_right=24:crop_bottom=10 3"
  "avc_crop_tl   avc  320x240 30 crop_left=16:crop_top=8      3"
  "avc_640x360   avc  640x360 30 -                           3"
  "avc_tiny      avc  96x64   12 -                           3"
  "avc_tiny_ref8 avc  96x64   12 -                           8"
  "hevc_320x240  hevc 320x240 40 -                           3"
  "hevc_w200     hevc 200x120 30 -                           3"
  "hevc_crop_rb  hevc 320x240 30 crop_right=24:crop_bottom=10 3"
  "hevc_crop_tl  hevc 320x240 30 crop_left=16:crop_top=8      3"
  "hevc_640x360  hevc 640x360 30 -                           3"
  "hevc_tiny     hevc 96x64   12 -                           3"
  "hevc_tiny_ref6 hevc 96x64  12 -                           6"
  "hevc_4320p    hevc 7680x4320 3 -                          3"
  "sample_avc    avc  640x360 60 -                           3"
  "sample_hevc   hevc 640x360 60 -                           3"
)

# The unit and emulator tests' streams, made in this order (unit_avc_crop_tl is unit_avc_ip
# with its crop window moved, so it comes after it). x264 writes its thread count into the
# stream and frame threads change the coded bits, so the unit streams fix it: the same bytes
# on any machine. (x265 writes the CPU's features into its SEI text; nothing else of its
# stream depends on them.) The emulator tests compare pictures only; their NAME.md5 is
# FFmpeg's decode in output order.
# name             file                 md5 ffmpeg arguments between the common ones and the output
own_streams=(
  "unit_avc_ip      unit_avc_ip.264      -   -f lavfi -i testsrc=size=96x64:rate=25 -frames:v 6 -c:v libx264 -preset veryfast -bf 0 -g 30 -threads 2 -pix_fmt yuv420p -f h264"
  "unit_avc_crop_tl unit_avc_crop_tl.264 -   -i @OUT@/unit_avc_ip.264 -c copy -bsf:v h264_metadata=crop_left=8:crop_top=4 -f h264"
  "unit_avc_bframes unit_avc_bframes.264 md5 -f lavfi -i testsrc=size=96x64:rate=25 -frames:v 8 -c:v libx264 -preset veryfast -bf 2 -g 8 -threads 2 -x264-params keyint=8:bframes=2 -pix_fmt yuv420p -f h264"
  "unit_avc_1080    unit_avc_1080.264    -   -f lavfi -i color=gray:size=1920x1080:rate=25 -frames:v 3 -c:v libx264 -preset veryfast -bf 0 -threads 22 -pix_fmt yuv420p -f h264"
  "unit_hevc        unit_hevc.265        -   -f lavfi -i testsrc=size=64x64:rate=25 -frames:v 4 -c:v libx265 -x265-params bframes=0:log-level=-1 -pix_fmt yuv420p -f hevc"
  "emu_avc          emu_avc.264          md5 -f lavfi -i testsrc=size=232x136:rate=25 -frames:v 64 -pix_fmt yuv420p -c:v libx264 -preset fast -bf 3 -g 24 -x264-params log-level=error -f h264"
  "emu_hevc         emu_hevc.265         md5 -f lavfi -i testsrc=size=232x136:rate=25 -frames:v 64 -pix_fmt yuv420p -c:v libx265 -preset fast -x265-params log-level=error:bframes=3:keyint=24 -f hevc"
  "emu_avc_small    emu_avc_small.264    md5 -f lavfi -i testsrc=size=160x96:rate=25 -frames:v 8 -pix_fmt yuv420p -c:v libx264 -preset fast -bf 3 -g 24 -x264-params log-level=error -f h264"
  "emu_avc_large    emu_avc_large.264    md5 -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 8 -pix_fmt yuv420p -c:v libx264 -preset fast -bf 3 -g 24 -x264-params log-level=error -f h264"
)

ff=(ffmpeg -hide_banner -nostdin -loglevel error -y)

make_own() {  # name ... (in the table's order)
  local entry name file md5 args w
  for entry in "${own_streams[@]}"; do
    read -r name file md5 args <<<"$entry"
    for w in "$@"; do
      [ "$w" = "$name" ] || continue
      # shellcheck disable=SC2086  # the table's arguments hold no spaces of their own
      "${ff[@]}" ${args//@OUT@/$out} "$out/$file.tmp"
      mv "$out/$file.tmp" "$out/$file"
      if [ "$md5" = md5 ]; then
        "${ff[@]}" -i "$out/$file" -fps_mode passthrough -f framemd5 -pix_fmt nv12 "$out/$name.md5.tmp"
        mv "$out/$name.md5.tmp" "$out/$name.md5"
      fi
    done
  done
}

make_one() {  # name codec size frames crop refs
  local name=$1 codec=$2 size=$3 frames=$4 crop=$5 refs=$6
  local ext enc bsf file
  if [ "$codec" = avc ]; then
    ext=264
    enc=(-c:v libx264 -preset veryfast -profile:v high -bf 3 -refs "$refs" -g 15 -f h264)
    bsf=h264_metadata
  else
    ext=265
    enc=(-c:v libx265 -preset veryfast -x265-params "bframes=3:ref=$refs:keyint=15:log-level=error" -f hevc)
    bsf=hevc_metadata
  fi
  [ "$crop" = - ] || enc=(-bsf:v "$bsf=$crop" "${enc[@]}")
  file=$out/$name.$ext

  # testsrc2 moves from picture to picture, so a picture out of order changes its sum.
  "${ff[@]}" -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v "$frames" -pix_fmt yuv420p \
    "${enc[@]}" "$file.tmp"
  mv "$file.tmp" "$file"

  "${ff[@]}" -flags unaligned -i "$file" -f framemd5 -pix_fmt nv12 "$out/$name.md5.tmp"
  mv "$out/$name.md5.tmp" "$out/$name.md5"

  local dims width height count dpb
  dims=$(sed -n 's/^#dimensions 0: //p' "$out/$name.md5")
  width=${dims%x*}
  height=${dims#*x}
  count=$(grep -vc '^#' "$out/$name.md5")
  # H.264: max_dec_frame_buffering of the VUI; HEVC: sps_max_dec_pic_buffering_minus1 + 1.
  # Without either field the decoder may hold a full DPB of 16.
  dpb=$(ffmpeg -hide_banner -nostdin -loglevel info -i "$file" -c copy -bsf:v trace_headers -f null - 2>&1 |
    awk '/ max_dec_frame_buffering / { v = $NF } / sps_max_dec_pic_buffering_minus1/ { v = $NF + 1 }
         END { print (v == "" ? 16 : v) }')
  printf 'codec=%s\nwidth=%s\nheight=%s\nframes=%s\ndpb=%s\n' "$codec" "$width" "$height" "$count" "$dpb" \
    >"$out/$name.info"
}

# Encoded straight into the container, so that its timestamps are the encoder's.
make_container() {  # name codec ext
  local name=$1 codec=$2 ext=$3 enc file
  if [ "$codec" = avc ]; then
    enc=(-c:v libx264 -preset veryfast -profile:v high -bf 3 -refs 3 -g 15)
  else
    enc=(-c:v libx265 -preset veryfast -x265-params "bframes=3:ref=3:keyint=15:log-level=error")
  fi
  file=$out/$name.$ext
  "${ff[@]}" -f lavfi -i "testsrc2=size=320x240:rate=25" -frames:v 30 -pix_fmt yuv420p "${enc[@]}" \
    -f "$(case $ext in mkv) echo matroska;; ts) echo mpegts;; *) echo "$ext";; esac)" "$file.tmp"
  mv "$file.tmp" "$file"
  "${ff[@]}" -i "$file" -f framemd5 -pix_fmt nv12 "$out/$name.md5.tmp"
  mv "$out/$name.md5.tmp" "$out/$name.md5"
}

# Streams whose parameters the tool reads: timing and aspect for the Y4M header, and
# the formats the plug-in cannot decode.
make_params() {
  local src=(-f lavfi -i "testsrc2=size=320x240:rate=25" -frames:v 10)
  local x265=(-c:v libx265 -preset veryfast -x265-params "log-level=error")
  "${ff[@]}" -f lavfi -i "testsrc2=size=320x240:rate=30000/1001" -frames:v 10 -pix_fmt yuv420p \
    -c:v libx264 -preset veryfast -bsf:v h264_metadata=sample_aspect_ratio=4/3 -f h264 "$out/param_ntsc_sar43.264"
  "${ff[@]}" -f lavfi -i "testsrc2=size=320x240:rate=24" -frames:v 10 -pix_fmt yuv420p \
    -c:v libx265 -preset veryfast -x265-params "vui-timing-info=0:log-level=error" -f hevc \
    "$out/param_hevc_no_timing.265"
  "${ff[@]}" "${src[@]}" -pix_fmt yuv420p10le -c:v libx264 -preset veryfast -f h264 "$out/param_avc_10bit.264"
  "${ff[@]}" "${src[@]}" -pix_fmt yuv422p -c:v libx264 -preset veryfast "$out/param_avc_422.mp4"
  "${ff[@]}" "${src[@]}" -pix_fmt yuv420p10le "${x265[@]}" -f hevc "$out/param_hevc_10bit.265"
  "${ff[@]}" "${src[@]}" -c:v libvpx-vp9 -deadline realtime "$out/param_vp9.webm"
  "${ff[@]}" -f lavfi -i "sine=duration=1" "$out/param_audio_only.mka"
}

containers=(
  "ctr_avc_mp4  avc  mp4"
  "ctr_avc_mov  avc  mov"
  "ctr_avc_mkv  avc  mkv"
  "ctr_avc_ts   avc  ts"
  "ctr_hevc_mp4 hevc mp4"
  "ctr_hevc_mkv hevc mkv"
  "ctr_hevc_ts  hevc ts"
)

# Whether a table entry is named NAME. A loop, not `printf | grep -q`: under pipefail the
# writer of that pipe dies of SIGPIPE once grep has its match, and the check fails at random.
in_table() {  # name entry...
  local name=$1 entry
  shift
  for entry in "$@"; do
    [ "${entry%% *}" != "$name" ] || return 0
  done
  return 1
}

wanted=("$@")
pids=()
own=()
for w in "${wanted[@]}"; do
  if in_table "$w" "${own_streams[@]}"; then
    own+=("$w")
    continue
  fi
  in_table "$w" "${streams[@]}" || { echo "$0: no stream named $w" >&2; exit 2; }
done
if [ ${#wanted[@]} -eq 0 ]; then
  for entry in "${own_streams[@]}"; do own+=("${entry%% *}"); done
fi
if [ ${#own[@]} -gt 0 ]; then
  make_own "${own[@]}" &
  pids+=($!)
fi
for entry in "${streams[@]}"; do
  read -r name codec size frames crop refs <<<"$entry"
  if [ ${#wanted[@]} -eq 0 ]; then
    [ "${name#sample_}" = "$name" ] || continue
  else
    found=0
    for w in "${wanted[@]}"; do [ "$w" = "$name" ] && found=1; done
    [ $found = 1 ] || continue
  fi
  make_one "$name" "$codec" "$size" "$frames" "$crop" "$refs" &
  pids+=($!)
done
if [ ${#wanted[@]} -eq 0 ]; then
  for entry in "${containers[@]}"; do
    read -r name codec ext <<<"$entry"
    make_container "$name" "$codec" "$ext" &
    pids+=($!)
  done
  make_params &
  pids+=($!)
fi
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
