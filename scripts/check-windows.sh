#!/usr/bin/env bash
# Syntax check of the plug-in's sources as a Windows build compiles them: every
# src/*.cpp against mingw-w64's Windows headers (the real <windows.h>, <d3d9.h>,
# <dxva2api.h>, <d3d11.h>, <dxgi1_2.h>, ...) and the Media SDK headers, with the
# definitions the Windows build of qs_core uses. Nothing is linked or run.
#
# src/parallel_for.cpp is left out: on Windows it uses the Concurrency Runtime's
# <ppl.h>, which mingw-w64 does not ship.
#
# Usage: scripts/check-windows.sh [source.cpp ...]   (default: every src/*.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "check-windows: $cxx not found (scripts/setup.sh installs it)" >&2; exit 2; }

# Header-only Boost (smart pointers, lock-free queue) is taken from the host,
# alone: adding /usr/include itself would let Linux headers in.
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
ln -s /usr/include/boost "$shim/boost"

flags=(-std=c++20 -fsyntax-only -Wall -Wextra
       -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DORVANE_QUICKSYNC_BUILDING=1
       -I/usr/include/mfx -Isrc -Iinclude -isystem "$shim")

if [ $# -gt 0 ]; then
  sources=("$@")
else
  sources=()
  for f in src/*.cpp; do
    [ "$f" = src/parallel_for.cpp ] && continue
    sources+=("$f")
  done
fi

# One compiler per core; each prints its own verdict.
export cxx
export flags_line="${flags[*]}"
printf '%s\0' "${sources[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c '
  read -r -a flags <<<"$flags_line"
  if "$cxx" "${flags[@]}" "$1"; then echo "ok      $1"; else echo "FAILED  $1"; exit 1; fi' check
