#!/usr/bin/env bash
# The Windows DLL in a Windows process: builds Orvane_QuickSync.dll with
# scripts/build-windows.sh, checks its export and import tables, then runs the
# probe host (probe_host.cpp) under Wine beside the test runtime
# (test_runtime.cpp, as libmfxhw64.dll), once per probe scenario below, and
# compares each transcript (the host's and the runtime's lines, in the order
# they happened) with expected/SCENARIO.txt.
#
# Then the decode check: the decode host (decode_host.cpp) decodes through
# the DLL on the Direct3D 9 path, beside the test runtime in decode mode and
# the test dxva2.dll (test_dxva2.cpp), which Wine loads in place of its own
# (dxva2=n). Each of its cases is one check here; so is each negative
# control, which passes when the host fails in the way it should.
#
# Wine runs in a private prefix under OUTDIR with a headless X server that
# this script starts and stops; every Wine call has a timeout, and the
# prefix's wineserver is killed at the end.
#
# Usage: tests/wine/run.sh [OUTDIR]   (default: build/wine)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=$root/tests/wine

if ! command -v wine >/dev/null || ! [ -x /usr/lib/wine/wine64 ] || ! command -v Xvfb >/dev/null; then
  echo "wine: skipped: wine64, wine and xvfb are not all installed (scripts/setup.sh installs them)"
  exit 0
fi

out=${1:-$root/build/wine}
mkdir -p "$out/bin"
out=$(cd "$out" && pwd)
bin=$out/bin

"$root/scripts/build-windows.sh" "$bin" >"$out/build-windows.log" 2>&1 ||
  { cat "$out/build-windows.log"; echo "wine: the DLL did not build" >&2; exit 1; }
dll=$bin/Orvane_QuickSync.dll

failures=0
fail() { echo "FAILED  $*"; failures=$((failures + 1)); }
pass() { echo "ok      $*"; }

# --- The DLL's tables --------------------------------------------------------
dump=$(x86_64-w64-mingw32-objdump -p "$dll")

exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | awk 'NR > 1 && /\]/ {print $NF}' | sort)
expected_exports=$(grep -E '^\s+Get' "$root/src/orvane_quicksync.def" | awk '{print $1}' | sort)
if [ "$exports" = "$expected_exports" ] && [ "$(wc -l <<<"$exports")" -eq 3 ]; then
  pass "exports: exactly the three factories"
else
  fail "exports: $(tr '\n' ' ' <<<"$exports")"
fi

# Imported DLLs: system DLLs that every Windows 6.x machine has, and the
# hardware runtime; no MinGW runtime (libstdc++, libgcc_s, libwinpthread).
allowed='^(kernel32|user32|advapi32|ole32|oleaut32|msvcrt|d3d9|d3d11|dxgi|dxva2|libmfxhw64)\.dll$'
imported=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$dump" | sort)
stray=$(grep -Ev "$allowed" <<<"$imported" || true)
if [ -z "$stray" ] && grep -qx libmfxhw64.dll <<<"$imported"; then
  pass "imports: $(tr '\n' ' ' <<<"$imported")"
else
  fail "imports: not allowed: ${stray:-none}; all: $(tr '\n' ' ' <<<"$imported")"
fi

# The runtime functions imported: each must be a public Media SDK function
# (declared in the SDK's headers) and named in the import library's list.
runtime_functions=$(awk '
  /DLL Name:/ { inside = (tolower($3) == "libmfxhw64.dll"); next }
  inside && NF == 0 && seen { inside = 0 }
  inside && $NF ~ /^MFX/ { print $NF; seen = 1 }' <<<"$dump" | sort -u)
listed=$(awk '$1 ~ /^MFX/ {print $1}' "$root/scripts/windows/libmfxhw64.def" | sort)
not_public=""
for f in $runtime_functions; do
  grep -qE "MFX_CDECL $f\(" /usr/include/mfx/*.h || not_public+="$f "
done
if [ -n "$runtime_functions" ] && [ -z "$not_public" ] && [ "$runtime_functions" = "$listed" ]; then
  pass "runtime imports: $(wc -l <<<"$runtime_functions") public Media SDK functions, as listed"
else
  fail "runtime imports: not public: ${not_public:-none}; imported and listed differ: $(diff <(echo "$runtime_functions") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"
fi

# --- The host and the test runtime -------------------------------------------
cxx=(x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror -static)
# The decode check's folder: the probe keeps Wine's own dxva2.dll.
decode=$bin/decode
mkdir -p "$decode"
builds=()
"${cxx[@]}" -shared -I/usr/include/mfx "$here/test_runtime.cpp" "$root/scripts/windows/libmfxhw64.def" \
  -o "$bin/libmfxhw64.dll" & builds+=($!)
"${cxx[@]}" -I"$root/include" "$here/probe_host.cpp" -o "$bin/probe_host.exe" -ld3d9 -ld3d11 -ldxguid & builds+=($!)
"${cxx[@]}" -shared "$here/test_dxva2.cpp" "$here/test_dxva2.def" -o "$decode/dxva2.dll" & builds+=($!)
"${cxx[@]}" -I"$root/include" "$here/decode_host.cpp" -o "$decode/decode_host.exe" & builds+=($!)
for job in "${builds[@]}"; do
  wait "$job" || { echo "wine: a test program did not build" >&2; exit 1; }
done
cp "$dll" "$bin/libmfxhw64.dll" "$decode/"

# --- Wine ----------------------------------------------------------------------
export WINEPREFIX=$out/prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer dialogs while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="

xvfb_pid=""
cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# A display number nobody uses, chosen by the server itself.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$out/display" >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$out/display" ] && break; sleep 0.1; done
[ -s "$out/display" ] || { echo "wine: Xvfb did not start (see $out/xvfb.log)" >&2; exit 1; }
export DISPLAY=:$(cat "$out/display")

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  start=$(date +%s)
  timeout -k 10 180 wineboot -i >"$out/wineboot.log" 2>&1 || { echo "wine: wineboot failed (see $out/wineboot.log)" >&2; exit 1; }
  timeout 60 wineserver -w
  echo "wine: prefix made in $(( $(date +%s) - start )) s"
fi

reg() { timeout -k 10 60 wine reg "$@" >/dev/null; }

# Windows version: win7 reports 6.1; win10 reports 6.2 to a host without a
# manifest. Adapter: Wine's default is not an Intel one; the Direct3D
# settings make Direct3D 9 report Intel's vendor and one of its device ids
# (the vendor alone is ignored), read by a fresh wineserver's processes.
setting() {  # windows adapter
  reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d "$1" /f
  if [ "$2" = intel ]; then
    reg add 'HKCU\Software\Wine\Direct3D' /v VideoPciVendorID /t REG_DWORD /d 0x8086 /f
    reg add 'HKCU\Software\Wine\Direct3D' /v VideoPciDeviceID /t REG_DWORD /d 0x0412 /f
  else
    reg delete 'HKCU\Software\Wine\Direct3D' /v VideoPciVendorID /f 2>/dev/null || true
    reg delete 'HKCU\Software\Wine\Direct3D' /v VideoPciDeviceID /f 2>/dev/null || true
  fi
  # A new wineserver, so that the next process reads the settings afresh.
  timeout 30 wineserver -k || true
  timeout 30 wineserver -w || true
}

# traces: the error traces the plug-in writes. Where the runtime accepts
# the header, the start fails on the surfaces (Wine's DXVA2 makes no NV12
# ones), which is traced once per refused header: once for each of the
# probe's three objects. None of the other failures is one it traces.
# scenario              windows adapter runtime traces
scenarios="
win61-other-adapter     win7    other   accept  0
win61-intel-refused     win7    intel   refuse  0
win62-intel-refused     win10   intel   refuse  0
win62-other-refused     win10   other   refuse  0
d3d9-accepted           win7    intel   accept  0
d3d9-header-accepted    win7    intel   header  3
d3d11-accepted          win10   other   accept  0
"

while read -r name windows adapter runtime traces; do
  [ -n "$name" ] || continue
  setting "$windows" "$adapter"
  status=0
  (cd "$bin" && QSTEST_RUNTIME=$runtime timeout -k 10 60 wine probe_host.exe >"$out/$name.txt" 2>"$out/$name.stderr") \
    || status=$?
  if [ "$status" -ne 0 ]; then
    fail "$name: the host exited with $status (stderr in $out/$name.stderr)"
  elif ! diff -u "$here/expected/$name.txt" "$out/$name.txt" >"$out/$name.diff"; then
    fail "$name: transcript differs from expected/$name.txt"
    cat "$out/$name.diff"
  elif [ "$(grep -c 'Return on error' "$out/$name.stderr" || true)" -ne "$traces" ]; then
    fail "$name: the plug-in did not write $traces error traces"
    cat "$out/$name.stderr"
  else
    pass "$name"
  fi
done <<<"$scenarios"

checks=$(( $(grep -c . <<<"$scenarios") + 3 ))

# --- Decoding on the Direct3D 9 path -------------------------------------------
setting win7 intel
# winedbg.exe=d: a crash ends the process instead of waiting in the debugger.
decode_env=(env WINEDLLOVERRIDES="mscoree,mshtml=;dxva2=n;winedbg.exe=d" QSTEST_RUNTIME=decode)
run_decode() {  # transcript, host arguments...
  local name=$1; shift
  status=0
  (cd "$decode" && "${decode_env[@]}" timeout -k 10 120 wine decode_host.exe "$@" >"$out/$name.txt" 2>"$out/$name.stderr") \
    || status=$?
}

run_decode decode
while read -r state case; do
  checks=$((checks + 1))
  if [ "$state" = ok ]; then pass "decode $case"; else fail "decode $case"; fi
done < <(awk '{sub(/\r$/, "")} $1 == "ok" || $1 == "FAILED" {print $1, $2}' "$out/decode.txt")
summary=$(tr -d '\r' <"$out/decode.txt" | grep -E '^decode: [0-9]+ passed, 0 failed$' || true)
checks=$((checks + 1))
if [ "$status" -eq 0 ] && [ -n "$summary" ]; then
  pass "decode host: $summary"
else
  fail "decode host: exit $status (transcript $out/decode.txt, stderr $out/decode.stderr)"
  grep -E '^(FAILED|        |host: |runtime: problem)' "$out/decode.txt" | head -n 40
fi

# Negative controls: each must make the host fail, for its own reason.
negative() {  # name, expected exit status, expected line (regex), host arguments...
  local name=$1 want=$2 line=$3; shift 3
  checks=$((checks + 1))
  run_decode "negative-$name" "$@"
  if [ "$status" -eq "$want" ] && grep -qE "$line" "$out/negative-$name.txt"; then
    pass "negative control $name: the host failed as it should"
  else
    fail "negative control $name: exit $status, expected $want and a line /$line/ (see $out/negative-$name.txt)"
  fi
}
decode_env+=(QSTEST_FLIP=5)
negative flipped-byte 1 '^        picture [0-9]+ \(display 5 of seed [0-9]+\): luma at' avc-zero-copy
unset 'decode_env[-1]'
negative late-read 3 '^host: access violation reading .* surface #[0-9]+ .*not locked' late-read

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
