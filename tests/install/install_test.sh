#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it the way a host
# developer and a user would: builds the documented minimal host through
# pkg-config and through find_package, runs both on the emulated runtime, and
# runs the installed qsdecode on an MP4. The prefix is moved before use, so
# nothing can lean on the build tree or on the prefix it was installed to.
#
#   install_test.sh BUILD_DIR SOURCE_DIR LIBDIR STREAM.264 CLIP.mp4 CLIP.md5
set -euo pipefail
build=$1 source=$2 libdir=$3 stream=$4 clip=$5 clipmd5=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/qs_install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/installed" >"$work/install.log"
mv "$work/installed" "$work/prefix"
prefix=$work/prefix
lib=$prefix/$libdir

# Layout: the header alone, the plug-in with its SONAME, no libmfx.so.1 where every program would find it.
[ "$(ls "$prefix/include")" = orvane_quicksync_host.h ] || fail "include/ holds $(ls "$prefix/include")"
[ -L "$lib/libOrvane_QuickSync.so" ] || fail "no libOrvane_QuickSync.so link in $libdir"
soname=$(readelf -d "$lib/libOrvane_QuickSync.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname =~ ^libOrvane_QuickSync\.so\.[0-9]+$ ]] || fail "SONAME is '$soname'"
[ -e "$lib/$soname" ] || fail "no $soname in $libdir"
[ ! -e "$lib/libmfx.so.1" ] || fail "the emulated runtime is in the library directory itself"
[ -e "$lib/orvane_quicksync/libmfx.so.1" ] || fail "no emulated runtime in $libdir/orvane_quicksync"
for f in "$prefix/bin/qsdecode" "$lib/$soname" "$lib/orvane_quicksync/libmfx.so.1"; do
  rpath=$(readelf -d "$f" | grep -E 'R(UN)?PATH' || true)
  [[ $rpath != *"$build"* ]] || fail "$f keeps a run path into the build tree: $rpath"
done

# A consumer through pkg-config.
export PKG_CONFIG_PATH=$lib/pkgconfig
version=$(pkg-config --modversion orvane_quicksync)
for v in prefix libdir includedir emulatordir; do
  dir=$(pkg-config --variable="$v" orvane_quicksync)
  [[ $dir != *//* ]] || fail "pkg-config's $v has a doubled slash: $dir"
  [ -d "$dir" ] || fail "pkg-config's $v is not a folder: $dir"
done
emulatordir=$(pkg-config --variable=emulatordir orvane_quicksync)
# shellcheck disable=SC2046  # the flags are separate words
c++ -std=c++11 -Wall -Werror $(pkg-config --cflags orvane_quicksync) "$source/docs/examples/minimal_host.cpp" \
  -o "$work/host_pkgconfig" $(pkg-config --libs orvane_quicksync)

# A consumer through find_package.
cmake -S "$source/docs/examples" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log" ||
  { cat "$work/consumer.log"; fail "the find_package consumer does not configure"; }
cmake --build "$work/consumer" >>"$work/consumer.log" ||
  { cat "$work/consumer.log"; fail "the find_package consumer does not build"; }

# Both decode on the emulated runtime (its folder first on the library path, then the
# prefix's library folder, as for any library outside the system's paths).
# Both codecs: the HEVC stream of the same size beside the H.264 one, also from standard input.
hevc=$(dirname "$stream")/hevc_320x240.265
for s in "$stream" "$hevc"; do
  want=$(grep -vc '^#' "${s%.*}.md5")
  for host in "$work/host_pkgconfig" "$work/consumer/minimal_host" "stdin:$work/host_pkgconfig"; do
    if [ "${host#stdin:}" != "$host" ]; then
      got=$(env -u LD_LIBRARY_PATH LD_LIBRARY_PATH="$emulatordir:$lib" QSEMU_THREADS=1 "${host#stdin:}" - <"$s")
    else
      got=$(env -u LD_LIBRARY_PATH LD_LIBRARY_PATH="$emulatordir:$lib" QSEMU_THREADS=1 "$host" "$s")
    fi
    pictures=${got% pictures}
    [ "$pictures" = "$want" ] || fail "$host decoded '$got' of $want pictures of $s"
    echo "$host: $got of $want of $(basename "$s")"
  done
done

# The installed tool: its version is the package's, and it decodes an MP4 on its own emulator.
[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/qsdecode" --version | head -n 1)" = "qsdecode $version" ] ||
  fail "qsdecode --version says '$("$prefix/bin/qsdecode" --version | head -n 1)', the .pc file $version"
env -u LD_LIBRARY_PATH "$prefix/bin/qsdecode" -v --md5 --threads 1 "$clip" >"$work/clip.md5" 2>"$work/clip.err" ||
  { cat "$work/clip.err"; fail "the installed qsdecode cannot decode $clip"; }
grep -qF "plug-in $lib/$soname" "$work/clip.err" || fail "the installed qsdecode used another plug-in: $(cat "$work/clip.err")"
grep -qF "runtime $lib/orvane_quicksync/libmfx.so.1" "$work/clip.err" ||
  fail "the installed qsdecode used another runtime: $(cat "$work/clip.err")"
delivered=$(grep -vc '^#' "$work/clip.md5")
diff <(grep -v '^#' "$clipmd5" | cut -d, -f6) <(grep -v '^#' "$work/clip.md5" | cut -d, -f6) ||
  fail "the installed qsdecode's pictures differ from FFmpeg's decode of $clip"
echo "installed qsdecode: $delivered pictures of $clip equal to FFmpeg's"
