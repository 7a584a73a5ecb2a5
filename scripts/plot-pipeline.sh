#!/usr/bin/env bash
# Pictures per second against libavcodec threads, qsdecode (zero-copy) and
# ffmpeg, both codecs, from the plot.tsv of scripts/bench-pipeline.sh (run it
# with PLOT_THREADS for more points). Needs gnuplot.
#
#   scripts/plot-pipeline.sh WORK_DIR OUTPUT.png
set -euo pipefail
work=$(cd "$1" && pwd)
png=$2
command -v gnuplot >/dev/null || { echo "gnuplot is not installed (apt-get install gnuplot-nox)" >&2; exit 1; }
for stream in avc1080.h264 hevc1080.hevc; do
    awk -v s="$stream" '$1 == s { print $2, $3, $4 }' "$work/plot.tsv" | sort -n > "$work/plot-$stream.dat"
done
cores=$(nproc)
gnuplot <<GNUPLOT
set terminal pngcairo size 900,560 font "sans,10" noenhanced
set output "$png"
set title "1080p, 300 pictures: pictures/s against libavcodec frame threads ($cores cores, median of the runs)"
set xlabel "frame threads"
set ylabel "pictures/s (each tool's own count / median wall time)"
set logscale x 2
set xtics (1, 2, 4, 8, $cores)
set grid
set key top left
plot "$work/plot-avc1080.h264.dat" using 1:2 with linespoints lw 2 title "H.264, ffmpeg -pix_fmt nv12", \
     "$work/plot-avc1080.h264.dat" using 1:3 with linespoints lw 2 title "H.264, qsdecode zero-copy", \
     "$work/plot-hevc1080.hevc.dat" using 1:2 with linespoints lw 2 dashtype 2 title "HEVC, ffmpeg -pix_fmt nv12", \
     "$work/plot-hevc1080.hevc.dat" using 1:3 with linespoints lw 2 dashtype 2 title "HEVC, qsdecode zero-copy"
GNUPLOT
echo "wrote $png"
