#!/usr/bin/env bash
# Writes the release packages of a Win32 build into a folder:
#   <name>-<version>.msi          the station installer (packaging/velmora.wxs)
#   <name>-<version>.zip          for installing by hand: both DLLs, the tools,
#                                 a sample Velmora.ini, a .reg sample for the
#                                 server address, README.txt, SHA256SUMS
#   <name>-<version>-symbols.zip  the debug file of each binary in them
#
#   packaging/package.sh [--version X.Y.Z] BUILD_DIR OUT_DIR
# The version is the build's (VERSION, stamped into the binaries); --version
# gives the installer another one (a test builds a "later" installer so).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
name=velmora-station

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

dlls=(Velmora.dll ktnlink.dll)
tools=(transaction_server.exe station.exe ktnclient.exe)
for f in "${dlls[@]}" "${tools[@]}"; do
  [ -f "$build/bin/$f" ] || { echo "package: $build/bin/$f missing: build first" >&2; exit 1; }
  [ -f "$build/symbols/$f.debug" ] || { echo "package: $build/symbols/$f.debug missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The installer. wixl takes the files relative to where it runs; the
# component conditions ("only when given") are set afterwards, since wixl
# does not write them.
mkdir "$work/msi"
for f in "${dlls[@]}" "${tools[@]}"; do cp "$build/bin/$f" "$work/msi/"; done
msi=$out/$name-$version.msi
(cd "$work/msi" && wixl -a x86 -D Version="$version" -D ProductVersion="$product_version" -D BinDir=. \
  -o "$msi" "$here/velmora.wxs")
msibuild "$msi" -q "UPDATE Component SET Condition = 'SERVERADDRESS' WHERE Component = 'ServerAddressValue'"
msibuild "$msi" -q "UPDATE Component SET Condition = 'SERVERKEYSHA256' WHERE Component = 'ServerKeySha256Value'"

# Text files in Windows line ends.
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }

# The zip: one folder, everything beside the DLLs as a station has it.
folder=$name-$version
zipdir=$work/zip/$folder
mkdir -p "$zipdir"
for f in "${dlls[@]}" "${tools[@]}"; do cp "$build/bin/$f" "$zipdir/"; done
crlf "$here/Velmora.ini" "$zipdir/Velmora.ini"
crlf "$here/ServerAddress.reg" "$zipdir/ServerAddress.reg"
# The integrator's part of the README: its installing and operating
# sections, each from its heading to the next one of the same level.
python3 - "$root/README.md" "$work/README.txt" "$version" "$product_version" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
wanted = ("Installing on a station", "Time limits", "When a posting is in doubt", "The journal",
          "Hostile input")
parts = re.split(r"(?m)^(?=## )", text)
kept = [p for p in parts if p.startswith("## ") and p[3:].startswith(wanted)]
if not kept:
    sys.exit("package: README.md has no section 'Installing on a station'")
head = ("Velmora station card payment client %s (%s)\n\n"
        "Velmora.dll (the card-reader plug-in) and ktnlink.dll (the transaction client),\n"
        "for Windows XP SP3 and later, 32-bit; on 64-bit Windows through WOW64.\n\n"
        % (sys.argv[3], sys.argv[4]))
open(sys.argv[2], "w", encoding="utf-8").write(head + "".join(kept).rstrip() + "\n")
EOF
crlf "$work/README.txt" "$zipdir/README.txt"
(cd "$zipdir" && sha256sum -- * | sed 's/$/\r/' >SHA256SUMS)
rm -f "$out/$folder.zip"
(cd "$work/zip" && TZ=UTC zip -qrX "$out/$folder.zip" "$folder")

# The symbols: one debug file per binary, named by .gnu_debuglink.
symdir=$work/symbols/$folder-symbols
mkdir -p "$symdir"
for f in "${dlls[@]}" "${tools[@]}"; do cp "$build/symbols/$f.debug" "$symdir/"; done
rm -f "$out/$folder-symbols.zip"
(cd "$work/symbols" && zip -qrX "$out/$folder-symbols.zip" "$folder-symbols")

ls -l "$msi" "$out/$folder.zip" "$out/$folder-symbols.zip" | awk '{print "package:", $5, $NF}'
