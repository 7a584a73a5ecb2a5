#!/usr/bin/env bash
# Installs every Debian package the project needs; a no-op when all are there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev
  libmfx-dev libboost-dev
  libavcodec-dev libavformat-dev libavutil-dev ffmpeg
  libgtest-dev libgmock-dev libbenchmark-dev
  mingw-w64-x86-64-dev g++-mingw-w64-x86-64-posix
  wine64 wine xvfb libgl1-mesa-dri
  valgrind binutils
)

missing=()
for p in "${packages[@]}"; do
  # Captured, then matched: a pipe into grep -q fails at random under pipefail (SIGPIPE).
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ $status != *'install ok installed'* ]]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
