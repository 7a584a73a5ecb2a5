#!/usr/bin/env bash
# The plot of docs/PERFORMANCE.md: copy bandwidth against plane size for
# ParallelCopy (StreamingLoadCopy and memcpy), memcpy on one thread and
# FFmpeg's av_image_copy_plane_uc_from, from bench_copy_sweep (median of the
# repetitions, min and max as error bars). Needs gnuplot and jq (Debian
# packages; gnuplot is not part of CI).
#
#   scripts/plot-copy-bandwidth.sh [BUILD_DIR] [OUT.png] [RESULTS.json]
#
# Without RESULTS.json the benchmark is run first (about a minute).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-perf}
png=${2:-$root/docs/copy_bandwidth.png}
json=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "$json" ]; then
    json=$work/copy_sweep.json
    "$build/bench/bench_copy_sweep" --benchmark_min_time=0.1 --benchmark_out="$json" \
        --benchmark_out_format=json >/dev/null
fi

methods="ParallelCopy_StreamingLoadCopy ParallelCopy_memcpy memcpy_one_thread av_image_copy_plane_uc_from"
for m in $methods; do
    # bytes, median GB/s, min GB/s, max GB/s
    jq -r --arg m "$m" '
      [.benchmarks[] | select(.run_type == "aggregate" and (.run_name | startswith("CopySweep/" + $m + "/")))]
      | group_by(.run_name)[]
      | (.[0].run_name | split("/")[2] | tonumber) as $bytes
      | [$bytes,
         (.[] | select(.aggregate_name == "median") | .bytes_per_second / 1e9),
         (.[] | select(.aggregate_name == "min") | .bytes_per_second / 1e9),
         (.[] | select(.aggregate_name == "max") | .bytes_per_second / 1e9)]
      | @tsv' "$json" | sort -n > "$work/$m.tsv"
done

cores=$(nproc)
cpu=$(sed -n '/^model name/{s/^model name[[:space:]]*: //p;q}' /proc/cpuinfo)
llc=$(cat /sys/devices/system/cpu/cpu0/cache/index3/size 2>/dev/null || echo "?")
gnuplot <<EOF
set terminal pngcairo size 1000,620 font "sans,10"
set output "$png"
set title "Plane copy bandwidth against plane size, cache-hot ($cpu, $cores cores, LLC $llc)"
set xlabel "plane size (bytes)"
set ylabel "GB/s (median of 9, min-max bars)"
set logscale x 2
set format x "%.0b%B"
set grid
set key top right
set arrow from 262144, graph 0 to 262144, graph 1 nohead dashtype 2 lc rgb "gray"
set label "two-piece split (256 KiB)" at 262144, graph 0.95 offset 0.5,0 tc rgb "gray"
plot "$work/ParallelCopy_StreamingLoadCopy.tsv" using 1:2:3:4 with yerrorlines title "ParallelCopy + StreamingLoadCopy", \
     "$work/ParallelCopy_memcpy.tsv" using 1:2:3:4 with yerrorlines title "ParallelCopy + memcpy", \
     "$work/memcpy_one_thread.tsv" using 1:2:3:4 with yerrorlines title "memcpy, one thread", \
     "$work/av_image_copy_plane_uc_from.tsv" using 1:2:3:4 with yerrorlines title "av\\\\_image\\\\_copy\\\\_plane\\\\_uc\\\\_from"
EOF
echo "wrote $png"
