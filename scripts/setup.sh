#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine and
# creates the project's own Wine prefix. Safe to run again: it only adds
# what is missing. Runs as root, or through sudo when it is there.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ "$(id -u)" -eq 0 ]; then
  as_root() { "$@"; }
elif command -v sudo >/dev/null 2>&1; then
  as_root() { sudo "$@"; }
else
  echo "setup: run as root or install sudo" >&2
  exit 1
fi

packages=(
  build-essential cmake make git python3 pkg-config
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  g++-mingw-w64-i686-win32 gcc-mingw-w64-i686-win32
  mingw-w64-i686-dev
  wine wine32:i386 xvfb x11-utils fonts-wine imagemagick
  googletest libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  libmcrypt-dev
  gcc-multilib g++-multilib
  wixl msitools zip unzip
  python3-pefile python3-olefile osslsigncode openssl valgrind
)

missing=()
for p in "${packages[@]}"; do
  name=${p%%:*}
  arch=${p#*:}
  [ "$arch" = "$p" ] && arch=""
  q=$name${arch:+:$arch}
  if ! dpkg-query -W -f='${Status}' "$q" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  # Through env, since sudo drops the caller's environment; a few retries
  # ride out a mirror that drops a connection.
  apt=(env DEBIAN_FRONTEND=noninteractive apt-get -q -o Acquire::Retries=3)
  as_root "${apt[@]}" update
  as_root "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
fi

# Both thread models of the mingw compilers, by their full names: -posix
# for the test programs, -win32 for the release binaries (no winpthreads,
# so they load on Windows XP; cmake/KtnRelease.cmake).
for tool in gcc g++; do
  for model in posix win32; do
    alt=/usr/bin/i686-w64-mingw32-$tool-$model
    [ -x "$alt" ] || { echo "setup: $alt missing" >&2; exit 1; }
  done
done

# A Wine prefix of the project's own, 32-bit, with no crash debugger.
"$here/scripts/wine-env.sh" prefix
echo "setup: done"
