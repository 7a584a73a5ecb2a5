#!/usr/bin/env bash
# Whole-pipeline figures for docs/PERFORMANCE.md: qsdecode (the plug-in on the
# emulated runtime) against ffmpeg's own decoder on the same 1080p H.264 and
# HEVC streams, as pictures per second of whole processes. Needs hyperfine
# (Debian package; not part of CI) and ffmpeg with libx264 and libx265.
#
#   scripts/bench-pipeline.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR: a build with qsdecode (default build-perf); WORK_DIR: where the
# streams and results go (default: a new temporary folder). ROUNDS (3) times
# the whole list of commands runs, each command RUNS (3) times per round after
# one warm-up, so that slow drifts of a shared machine spread over all of
# them; THREADS (4) is the frame-thread count of the threaded pair.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-perf}" && pwd)
work=${2:-$(mktemp -d)}
rounds=${ROUNDS:-3}
runs=${RUNS:-3}
threads=${THREADS:-4}
qsdecode=$build/tools/qsdecode/qsdecode
mkdir -p "$work"
cd "$work"

command -v hyperfine >/dev/null || { echo "hyperfine is not installed (apt-get install hyperfine)" >&2; exit 1; }
[ -x "$qsdecode" ] || { echo "no qsdecode in $build (cmake --build $build --target qsdecode)" >&2; exit 1; }

# ~100 pictures of 1080p with B-frames, the same for every tool.
[ -s avc1080.h264 ] || ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 100 \
    -c:v libx264 -preset medium -b:v 8M -bf 2 -g 50 -pix_fmt yuv420p -f h264 avc1080.h264
[ -s hevc1080.hevc ] || ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 100 \
    -c:v libx265 -preset medium -b:v 6M -x265-params log-level=error:bframes=2:keyint=50 -pix_fmt yuv420p \
    -f hevc hevc1080.hevc

declare -a commands
: > commands.tsv
add() { printf '%s\t%s\t%s\n' "$1" "$stream" "${2%% *}" >> commands.tsv; commands+=("$2"); }
for stream in avc1080.h264 hevc1080.hevc; do
    add "qsdecode D3D9 zero-copy, 1 thread" "$qsdecode -q --threads 1 $stream"
    [ "$stream" = avc1080.h264 ] && add "qsdecode D3D9 copy-out, 1 thread" "$qsdecode -q --threads 1 --copy-out $stream"
    add "qsdecode D3D11 zero-copy, 1 thread" "$qsdecode -q --threads 1 --d3d11 $stream"
    add "qsdecode D3D9 zero-copy, $threads frame threads" "$qsdecode -q --threads $threads $stream"
    # Thread options go before -i, or they do not reach the decoder.
    add "ffmpeg -threads 1" "ffmpeg -v error -threads 1 -i $stream -f null -"
    add "ffmpeg -threads 1, -pix_fmt nv12" "ffmpeg -v error -threads 1 -i $stream -pix_fmt nv12 -f null -"
    add "ffmpeg -threads $threads frame threads" \
        "ffmpeg -v error -threads $threads -thread_type frame -i $stream -f null -"
done

# Pictures each command delivers (the plug-in does not drain; frame threads
# keep a few more inside it), from one run that reports them.
: > pictures.txt
for command in "${commands[@]}"; do
    case $command in
        ffmpeg*) ${command/-f null -/-f framemd5 -} | grep -vc '^#' >> pictures.txt ;;
        *) ${command/ -q / --no-progress } 2>&1 | sed -n 's/^qsdecode: \([0-9]*\) pictures.*/\1/p' >> pictures.txt ;;
    esac
done

for round in $(seq 1 "$rounds"); do
    hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "round$round.json" "${commands[@]}" >/dev/null 2>>hyperfine.log
done

python3 - "$rounds" <<'EOF'
import json, statistics, sys
rounds = int(sys.argv[1])
entries = [line.rstrip("\n").split("\t") for line in open("commands.tsv")]
pictures = [int(line) for line in open("pictures.txt")]
times = [[] for _ in entries]
for r in range(1, rounds + 1):
    for i, result in enumerate(json.load(open(f"round{r}.json"))["results"]):
        times[i].extend(result["times"])
print(f"{'stream':14} {'command':42} {'pictures':>8} {'median s':>9} {'min s':>7} {'max s':>7} {'pictures/s':>10}")
for (name, stream, program), t, n in zip(entries, times, pictures):
    med = statistics.median(t)
    print(f"{stream:14} {name:42} {n:8d} {med:9.3f} {min(t):7.3f} {max(t):7.3f} {n / med:10.1f}")
EOF
echo "results in $work"
