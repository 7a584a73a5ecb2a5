#!/usr/bin/env bash
# Proves the fault sweep: plants one fault at a time into a copy of the
# committed tree, builds sweep_tests there and runs it. Every planted fault
# must make the sweep fail; the unchanged copy must pass.
#   tests/sweep/planted-faults.sh [WORK_DIR (default build/planted)]
# Incremental: one copy and one build directory, each fault applied and taken
# back in turn.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$root/build/planted}
rm -rf "$work/src"
mkdir -p "$work/src"
git -C "$root" archive HEAD | tar -x -C "$work/src"
cmake -S "$work/src" -B "$work/build" -G Ninja >/dev/null

run_sweep() {
  cmake --build "$work/build" -j "${QS_JOBS:-8}" --target sweep_tests >"$work/build.log" 2>&1 || {
    echo "build failed:"; tail -20 "$work/build.log"; return 2; }
  "$work/build/tests/sweep_tests" >"$work/sweep.log" 2>&1
}

# name | file | text | replacement   (text must occur exactly once)
faults=$(cat <<'LIST'
failed-unlock-drops-picture|src/d3d_allocator.cpp|    static_cast<IDirect3DSurface9*>(mid)->UnlockRect();|    if (FAILED(static_cast<IDirect3DSurface9*>(mid)->UnlockRect())) return MFX_ERR_LOCK_MEMORY;
failed-unlock-drops-picture|src/orvane_quicksync.cpp|    core.Allocator()->Unlock(core.Allocator()->pthis, surface->Data.MemId, &data);\n    return true;|    if (!IsSuccess(core.Allocator()->Unlock(core.Allocator()->pthis, surface->Data.MemId, &data))) return false;\n    return true;
unlock-skipped-on-error-path|src/orvane_quicksync.cpp|            currentBuffer = nullptr;\n        }\n        core.Allocator()->Unlock(core.Allocator()->pthis, surface->Data.MemId, &data);|            currentBuffer = nullptr;\n        }
release-forgets-pool|src/frame_queue.cpp|        queued = owner->freeBuffers.push(this);|        queued = true;
queue-keeps-refused-bytes|src/orvane_quicksync.cpp|    ledger.RestoreStartCode(false);\n    ledger.DropToNextSequenceHeader(dropFrom);|    ledger.RestoreStartCode(false);
LIST
)

apply() {  # name: apply every replacement of that fault
  FAULTS="$faults" python3 - "$work/src" "$1" <<'PY'
import os, sys
root, name = sys.argv[1], sys.argv[2]
lines = [l for l in os.environ["FAULTS"].splitlines() if l.startswith(name + "|")]
for line in lines:
    _, path, text, replacement = line.split("|", 3)
    text, replacement = text.replace("\\n", "\n"), replacement.replace("\\n", "\n")
    p = f"{root}/{path}"
    s = open(p).read()
    if s.count(text) != 1:
        sys.exit(f"{name}: the text to replace occurs {s.count(text)} times in {path}")
    open(p, "w").write(s.replace(text, replacement))
PY
}

status=0
if run_sweep; then echo "unchanged: sweep passes"; else echo "unchanged: sweep FAILS (see $work/sweep.log)"; exit 1; fi
for name in $(echo "$faults" | cut -d'|' -f1 | uniq); do
  apply "$name" || { status=1; continue; }
  if run_sweep; then
    echo "$name: sweep PASSES: the fault went unnoticed"; status=1
  else
    rc=$?
    [ $rc -eq 2 ] && { status=1; continue; }
    cp "$work/sweep.log" "$work/$name.log"
    first=$(grep -m1 -A8 ': Failure$' "$work/sweep.log" | grep -v ': Failure$\|^Google Test trace\|^--' |
            tr -s ' \n' ' ' | cut -c1-300 || true)
    echo "$name: sweep fails ($(grep -c ': Failure$' "$work/sweep.log") failed checks); first: $first"
  fi
  for f in $(echo "$faults" | grep "^$name|" | cut -d'|' -f2 | sort -u); do
    git -C "$root" show "HEAD:$f" >"$work/src/$f"
  done
done
exit $status
