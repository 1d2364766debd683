#!/usr/bin/env bash
# Writes the release packages of a Win32 build into a folder:
#   <name>-<version>.msi          the station installer (packaging/velmora.wxs)
#   <name>-<version>.zip          for installing by hand: both DLLs, the tools,
#                                 the public headers, the tools' READMEs, a
#                                 sample Velmora.ini, a .reg sample for the
#                                 server address, README.txt, SHA256SUMS
#   <name>-<version>-symbols.zip  the debug file of each binary in them (the
#                                 installer's own actions among them)
#   SHA256SUMS                    the SHA-256 of every other file in the folder
#
#   packaging/package.sh [--version X.Y.Z] BUILD_DIR OUT_DIR
# The version is the build's (VERSION, stamped into the binaries); --version
# gives the installer another one (a test builds a "later" installer so).
# The shipped files are the build's list (release.env, from
# cmake/KtnRelease.cmake).
#
# Signed (Authenticode, osslsigncode: every binary, then the installer) when
# KTN_SIGN_PKCS12 names a PKCS#12 file and KTN_SIGN_PASSWORD_FILE the file of
# its password, and each signature time-stamped by the RFC 3161 time-stamp
# authority at KTN_SIGN_TIMESTAMP_URL when given; unsigned when neither is
# given. One of the two alone, or a time-stamp authority with nothing to
# sign, fails. Unsigned, two checkouts of one commit give
# the same bytes: every time is the commit's (the build's, or SOURCE_DATE_EPOCH
# when given), the installer's product and package codes are derived from the
# version and the commit, the zips' order is fixed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
name=velmora-station
upgrade_code=6a1d5c2e-3f7b-4b8e-9c41-2d0e8f5a7b13

version=
if [ "${1:-}" = "--version" ]; then
  version=$2
  shift 2
fi
if [ "$#" -ne 2 ]; then
  echo "usage: $0 [--version X.Y.Z] BUILD_DIR OUT_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

# shellcheck source=/dev/null
source "$build/release.env"
product_version=$KTN_PRODUCT_VERSION
if [ -n "$version" ]; then
  [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "package: bad version '$version'" >&2; exit 2; }
  product_version="$version+${KTN_PRODUCT_VERSION#*+}"
else
  version=$KTN_VERSION
fi
read -r -a client_files <<<"$KTN_CLIENT_FILES"
read -r -a tools_files <<<"$KTN_TOOLS_FILES"
read -r -a zip_only_files <<<"$KTN_ZIP_ONLY_FILES"
read -r -a installer_files <<<"$KTN_INSTALLER_FILES"
# What a station receives as files; the installer's own actions only inside
# the installer.
binaries=("${client_files[@]}" "${tools_files[@]}" "${zip_only_files[@]}")
for f in "${binaries[@]}" "${installer_files[@]}"; do
  [ -f "$build/bin/$f" ] || { echo "package: $build/bin/$f missing: build first" >&2; exit 1; }
  [ -f "$build/symbols/$f.debug" ] || { echo "package: $build/symbols/$f.debug missing" >&2; exit 1; }
done
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$KTN_SOURCE_DATE_EPOCH}

signing=
if [ -n "${KTN_SIGN_PKCS12:-}" ] && [ -n "${KTN_SIGN_PASSWORD_FILE:-}" ]; then
  signing=1
elif [ -n "${KTN_SIGN_PKCS12:-}" ]; then
  echo "package: KTN_SIGN_PKCS12 given without KTN_SIGN_PASSWORD_FILE (the file of its password)" >&2
  exit 2
elif [ -n "${KTN_SIGN_PASSWORD_FILE:-}" ]; then
  echo "package: KTN_SIGN_PASSWORD_FILE given without KTN_SIGN_PKCS12 (the certificate and key)" >&2
  exit 2
elif [ -n "${KTN_SIGN_TIMESTAMP_URL:-}" ]; then
  echo "package: KTN_SIGN_TIMESTAMP_URL given without KTN_SIGN_PKCS12 and KTN_SIGN_PASSWORD_FILE" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The binaries as shipped: signed when a certificate is given.
mkdir "$work/bin"
for f in "${binaries[@]}" "${installer_files[@]}"; do cp "$build/bin/$f" "$work/bin/"; done
sign() { # sign FILE: in place
  local stamp=()
  [ -n "${KTN_SIGN_TIMESTAMP_URL:-}" ] && stamp=(-ts "$KTN_SIGN_TIMESTAMP_URL")
  osslsigncode sign -pkcs12 "$KTN_SIGN_PKCS12" -readpass "$KTN_SIGN_PASSWORD_FILE" -h sha256 \
    -n "$KTN_PRODUCT_NAME" "${stamp[@]}" -in "$1" -out "$1.signed" >"$work/sign.log" 2>&1 ||
    { echo "package: signing $(basename "$1") failed:" >&2; cat "$work/sign.log" >&2; exit 1; }
  mv "$1.signed" "$1"
}
if [ -n "$signing" ]; then
  for f in "${binaries[@]}" "${installer_files[@]}"; do sign "$work/bin/$f"; done
  [ -n "${KTN_SIGN_TIMESTAMP_URL:-}" ] ||
    echo "package: signed without time stamps (KTN_SIGN_TIMESTAMP_URL not given): the signatures stop validating when the certificate expires"
else
  echo "package: unsigned (KTN_SIGN_PKCS12 and KTN_SIGN_PASSWORD_FILE not given)"
fi
touch -d "@$SOURCE_DATE_EPOCH" "$work/bin/"*

# The installer. wixl takes the files relative to where it runs; msibuild
# adds what wixl does not write (packaging/package_steps.py tables).
msi=$out/$name-$version.msi
"$here/package_steps.py" files "$upgrade_code" "$KTN_CLIENT_FILES" "$KTN_TOOLS_FILES" \
  >"$work/bin/files.wxs"
codes=$("$here/package_steps.py" codes "$upgrade_code" "$version" "$product_version")
(cd "$work/bin" && wixl -a x86 -D Version="$version" -D ProductVersion="$product_version" \
  -D ProductName="$KTN_PRODUCT_NAME" -D Manufacturer="$KTN_MANUFACTURER" \
  -D ProductCode="${codes% *}" -D PackageCode="${codes#* }" \
  -o "$msi" "$here/velmora.wxs" files.wxs)
"$here/package_steps.py" tables "$msi" "$work/tables" "$KTN_VERSION" \
  "$KTN_CLIENT_FILES $KTN_TOOLS_FILES" "${codes#* }" "$build"
[ -n "$signing" ] && sign "$msi"

# Text files in Windows line ends.
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }

# The zip: one folder, everything beside the DLLs as a station has it.
folder=$name-$version
zipdir=$work/zip/$folder
mkdir -p "$zipdir/include"
for f in "${binaries[@]}"; do cp "$work/bin/$f" "$zipdir/"; done
crlf "$here/Velmora.ini" "$zipdir/Velmora.ini"
crlf "$here/ServerAddress.reg" "$zipdir/ServerAddress.reg"
for h in "$root"/include/*.h; do crlf "$h" "$zipdir/include/$(basename "$h")"; done
for readme in "$root"/tools/*/README.md; do
  tool=$(basename "$(dirname "$readme")")
  mkdir -p "$zipdir/tools/$tool"
  crlf "$readme" "$zipdir/tools/$tool/README.md"
done
"$here/readme_txt.py" "$root/docs" "$work/README.txt" "$zipdir" "$version" "$product_version"
crlf "$work/README.txt" "$zipdir/README.txt"
(cd "$zipdir" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
  xargs sha256sum -- | sed 's/$/\r/' >SHA256SUMS)
"$here/package_steps.py" zip "$out/$folder.zip" "$work/zip" "$folder"

# The symbols: one debug file per binary, named by .gnu_debuglink.
symdir=$work/symbols/$folder-symbols
mkdir -p "$symdir"
for f in "${binaries[@]}" "${installer_files[@]}"; do cp "$build/symbols/$f.debug" "$symdir/"; done
"$here/package_steps.py" zip "$out/$folder-symbols.zip" "$work/symbols" "$folder-symbols"

# Every file of the folder, summed.
(cd "$out" && find . -maxdepth 1 -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
  xargs sha256sum -- >SHA256SUMS)
ls -l "$msi" "$out/$folder.zip" "$out/$folder-symbols.zip" | awk '{print "package:", $5, $NF}'
