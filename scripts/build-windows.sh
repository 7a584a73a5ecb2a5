#!/usr/bin/env bash
# Verification build of the Windows DLL on Linux: a full compile and link of
# every plug-in source with mingw-w64 (x86_64-w64-mingw32-g++-posix) against
# mingw-w64's Windows headers and import libraries, through the same Windows
# branch of the CMake files that a Visual Studio build uses. The parallel copy
# runs on its std::thread fallback (mingw-w64 has no Concurrency Runtime), and
# the C++ and GCC runtimes are linked statically.
#
# It is a verification build, not the product: no Media SDK dispatcher exists
# for mingw-w64, so this DLL imports the hardware runtime's own DLL
# (libmfxhw64.dll) directly, through an import library made with dlltool from
# scripts/windows/libmfxhw64.def. The product build for Windows is the MSVC
# one, linked with the dispatcher (README, "Windows").
#
# Usage: scripts/build-windows.sh [OUTDIR]   (default: build/windows/out)
# Writes OUTDIR/Orvane_QuickSync.dll; the CMake build tree is build/windows.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "build-windows: $cxx not found (scripts/setup.sh installs it)" >&2; exit 2; }

tree=$root/build/windows
out=${1:-$tree/out}
mkdir -p "$tree" "$out"
out=$(cd "$out" && pwd)

# Header-only Boost (smart pointers, lock-free queue) is taken from the host,
# alone: adding /usr/include itself would let Linux headers in.
mkdir -p "$tree/boost-only"
ln -sfn /usr/include/boost "$tree/boost-only/boost"

cmake -S "$root" -B "$tree" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/scripts/windows/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQS_MFX_INCLUDE_DIR=/usr/include/mfx \
  -DBoost_NO_BOOST_CMAKE=ON -DBoost_INCLUDE_DIR="$tree/boost-only" >/dev/null
# Warnings fail the build: the sources compile cleanly with -Wall -Wextra.
cmake --build "$tree" -j "${QS_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}" --target Orvane_QuickSync -- \
  | tee "$tree/build.log"
if grep -q 'warning:' "$tree/build.log"; then
  echo "build-windows: the build printed warnings" >&2
  exit 1
fi
cp "$tree/src/Orvane_QuickSync.dll" "$out/"
echo "build-windows: $out/Orvane_QuickSync.dll"
