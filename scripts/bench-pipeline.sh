#!/usr/bin/env bash
# Whole-pipeline figures for docs/PERFORMANCE.md: qsdecode (the plug-in on the
# emulated runtime) against ffmpeg's own decoder on the same 1080p H.264 and
# HEVC streams, as pictures per second of whole processes, at several
# libavcodec thread counts and pinned to two cores. Needs hyperfine (Debian
# package; not part of CI) and ffmpeg with libx264 and libx265.
#
#   scripts/bench-pipeline.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR: a build with qsdecode, configured with the product's flags (no
# CMAKE_BUILD_TYPE: Release; default build-perf); WORK_DIR: where the streams
# and results go (default: a new temporary folder; streams already there are
# kept). ROUNDS (3) times the whole list of commands runs, each command RUNS
# (3) times per round after one warm-up, so that slow drifts of a shared
# machine spread over all of them; the figure is the median of every run.
# THREADS ("1 2 all"): the libavcodec thread counts of the table; PLOT_THREADS
# (empty): more counts for the plot only, zero-copy and ffmpeg; PIN ("0,1"):
# the processors of the two-core case (empty: none). FRAMES (300): pictures
# in each stream.
#
# qsdecode gets the thread count with --threads (the emulated runtime's
# libavcodec frame threads), ffmpeg the same frame threads (-threads T
# -thread_type frame) and the same NV12 output (-pix_fmt nv12).
#
# Results: results.tsv (one line per command: stream, tool, mode, threads,
# pinned, pictures, median/min/max seconds, pictures/s), ratios.tsv (qsdecode
# against ffmpeg, case by case) and plot.tsv (pictures/s by thread count).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-perf}" && pwd)
work=${2:-$(mktemp -d)}
rounds=${ROUNDS:-3}
runs=${RUNS:-3}
frames=${FRAMES:-300}
pin=${PIN-0,1}
all=$(nproc)
threads=${THREADS:-1 2 all}
plot_threads=${PLOT_THREADS:-}
qsdecode=$build/tools/qsdecode/qsdecode
mkdir -p "$work"
cd "$work"

command -v hyperfine >/dev/null || { echo "hyperfine is not installed (apt-get install hyperfine)" >&2; exit 1; }
[ -x "$qsdecode" ] || { echo "no qsdecode in $build (cmake --build $build --target qsdecode)" >&2; exit 1; }

# 1080p with B-frames, the same for every tool.
[ -s avc1080.h264 ] || ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v "$frames" \
    -c:v libx264 -preset medium -b:v 8M -bf 2 -g 50 -pix_fmt yuv420p -f h264 avc1080.h264
[ -s hevc1080.hevc ] || ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v "$frames" \
    -c:v libx265 -preset medium -b:v 6M -x265-params log-level=error:bframes=2:keyint=50 -pix_fmt yuv420p \
    -f hevc hevc1080.hevc

declare -a commands
: > commands.tsv
add() {  # stream tool mode threads pinned command
    printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >> commands.tsv
    commands+=("$6")
}
case_of() {  # stream threads pinned [plot-only]
    local stream=$1 t=$2 pinned=$3 n=$2 prefix=""
    [ "$n" = all ] && n=$all
    [ "$pinned" = yes ] && prefix="taskset -c $pin "
    add "$stream" qsdecode zero-copy "$t" "$pinned" "${prefix}$qsdecode -q --threads $n $stream"
    if [ "${4:-}" != plot ] && [ "$stream" = avc1080.h264 ]; then
        add "$stream" qsdecode copy-out "$t" "$pinned" "${prefix}$qsdecode -q --threads $n --copy-out $stream"
    fi
    # Thread options go before -i, or they do not reach the decoder.
    add "$stream" ffmpeg nv12 "$t" "$pinned" \
        "${prefix}ffmpeg -v error -threads $n -thread_type frame -i $stream -pix_fmt nv12 -f null -"
}
for stream in avc1080.h264 hevc1080.hevc; do
    for t in $threads; do case_of "$stream" "$t" no; done
    [ -n "$pin" ] && case_of "$stream" 2 yes
    for t in $plot_threads; do case_of "$stream" "$t" no plot; done
done

# Pictures each command delivers, from one run that reports them: each
# tool's own count.
: > pictures.txt
for command in "${commands[@]}"; do
    case $command in
        *ffmpeg*) ${command/-f null -/-f framemd5 -} | grep -vc '^#' >> pictures.txt ;;
        *) ${command/ -q / --no-progress } 2>&1 | sed -n 's/^qsdecode: \([0-9]*\) pictures.*/\1/p' >> pictures.txt ;;
    esac
done

for round in $(seq 1 "$rounds"); do
    hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "round$round.json" "${commands[@]}" \
        >/dev/null 2>>hyperfine.log
done

python3 - "$rounds" "$all" <<'EOF'
import json, statistics, sys
rounds, cores = int(sys.argv[1]), sys.argv[2]
entries = [line.rstrip("\n").split("\t") for line in open("commands.tsv")]
pictures = [int(line) for line in open("pictures.txt")]
times = [[] for _ in entries]
for r in range(1, rounds + 1):
    for i, result in enumerate(json.load(open(f"round{r}.json"))["results"]):
        times[i].extend(result["times"])
rate = {}
with open("results.tsv", "w") as out:
    out.write("stream\ttool\tmode\tthreads\tpinned\tpictures\tmedian_s\tmin_s\tmax_s\tpictures_per_s\n")
    for (stream, tool, mode, t, pinned), ts, n in zip(entries, times, pictures):
        med = statistics.median(ts)
        rate[(stream, tool, mode, t, pinned)] = n / med
        out.write(f"{stream}\t{tool}\t{mode}\t{t}\t{pinned}\t{n}\t{med:.4f}\t{min(ts):.4f}\t{max(ts):.4f}\t{n / med:.1f}\n")
with open("ratios.tsv", "w") as out:
    out.write("stream\tthreads\tpinned\tffmpeg_pps\tzero_copy_pps\tzero_copy_ratio\tcopy_out_pps\tcopy_out_ratio\n")
    for (stream, tool, mode, t, pinned), ff in rate.items():
        if tool != "ffmpeg": continue
        zc = rate.get((stream, "qsdecode", "zero-copy", t, pinned))
        co = rate.get((stream, "qsdecode", "copy-out", t, pinned))
        if zc is None: continue
        cos = f"{co:.1f}\t{co / ff:.3f}" if co else "-\t-"
        out.write(f"{stream}\t{t}\t{pinned}\t{ff:.1f}\t{zc:.1f}\t{zc / ff:.3f}\t{cos}\n")
with open("plot.tsv", "w") as out:
    out.write("# stream threads ffmpeg_pps qsdecode_zero_copy_pps\n")
    for (stream, tool, mode, t, pinned), ff in rate.items():
        if tool != "ffmpeg" or pinned != "no": continue
        zc = rate[(stream, "qsdecode", "zero-copy", t, pinned)]
        out.write(f"{stream}\t{cores if t == 'all' else t}\t{ff:.1f}\t{zc:.1f}\n")
print(open("ratios.tsv").read(), end="")
EOF
echo "results in $work"
