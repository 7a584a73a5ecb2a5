#!/usr/bin/env bash
# Where the processor time of one qsdecode run goes, per picture: a sampling
# profile (perf, processor-clock samples of every thread, user and kernel,
# with call stacks) sorted into libavcodec, conversion (the emulated runtime
# writing the picture into the surface), hand-off (waking and waiting between
# the caller and the runtime's worker, futexes and the scheduler), copy (the
# copy-out plane copy and its helper threads), plug-in (the rest of the
# plug-in) and other (qsdecode, reading the input, start-up). Each sample goes
# to the first category found from the innermost frame outwards, so a memcpy
# counts for whoever called it. Needs perf (Debian linux-perf; not part of CI).
#
#   scripts/profile-pipeline.sh BUILD_DIR STREAM [qsdecode options...]
#
# THREADS (1) is the emulated runtime's libavcodec thread count (qsdecode's
# --threads); FREQ (999) the
# samples per second and thread; VERBOSE=1 also lists each category's most
# frequent innermost frames.
set -euo pipefail
build=$(cd "$1" && pwd)
stream=$2
shift 2
threads=${THREADS:-1}
freq=${FREQ:-999}
data=$(mktemp /tmp/profile-pipeline.XXXXXX)
trap 'rm -f "$data" "$data.out"' EXIT

perf record -q -o "$data" -F "$freq" --call-graph dwarf,16384 -- \
    "$build/tools/qsdecode/qsdecode" --no-progress --threads "$threads" "$@" "$stream" > "$data.out" 2>&1
pictures=$(sed -n 's/^qsdecode: \([0-9]*\) pictures.*/\1/p' "$data.out")
[ -n "$pictures" ] || { cat "$data.out" >&2; exit 1; }

perf script -i "$data" -F tid,ip,sym,dso 2>/dev/null | python3 -c '
import re, sys
freq, pictures, verbose = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
# (category, pattern on "symbol (dso)"), tried on each frame from the leaf up.
rules = [
    ("conversion", r"ConvertPicture|Interleave(8|16)|Shift16|ToNv12|WriteFrameInto|CopyNv12Picture|WriteNV12|Nv12Image"),
    ("copy", r"StreamingLoad(Copy|Blocks)|ParallelCopy|ParallelFor|Helper::|libtbb|tbb::|sched_yield"),
    ("libavcodec", r"\((/.*/)?libav(codec|util)[^)]*\)"),
    ("hand-off", r"Worker::|StartTask|SyncOperation|futex|pthread_cond|__schedule|schedule\b|std::condition_variable|"
                 r"__lll_lock|pthread_mutex|try_to_wake_up|do_nanosleep|finish_task_switch"),
    ("plug-in", r"\((/.*/)?libOrvane_QuickSync[^)]*\)"),
]
rules = [(c, re.compile(p)) for c, p in rules]
counts, stack, leaves = {}, [], {}
def flush():
    if not stack: return
    cat = "other"
    for frame in stack:
        hit = next((c for c, p in rules if p.search(frame)), None)
        if hit:
            cat = hit
            break
    counts[cat] = counts.get(cat, 0) + 1
    leaves.setdefault(cat, {}).setdefault(stack[0], 0)
    leaves[cat][stack[0]] += 1
for line in sys.stdin:
    # A sample: its thread id on one line, then one tab-indented line per frame.
    if line.startswith("\t"):
        stack.append(line.strip())
    else:
        flush(); stack = []
flush()
total = sum(counts.values())
print(f"{pictures} pictures, {total} samples at {freq} Hz: processor ms per picture")
for cat in ["libavcodec", "conversion", "hand-off", "copy", "plug-in", "other"]:
    n = counts.get(cat, 0)
    print(f"{cat:11} {1000.0 * n / freq / pictures:7.3f}  {100.0 * n / max(total, 1):5.1f} %")
print("total      ", f"{1000.0 * total / freq / pictures:7.3f}")
if verbose:  # the innermost frames of each category, most frequent first
    for cat, frames in leaves.items():
        for frame, n in sorted(frames.items(), key=lambda kv: -kv[1])[:8]:
            print(f"  {cat:11} {n:5d}  {frame[:110]}")
' "$freq" "$pictures" "${VERBOSE:-0}"
