#!/usr/bin/env bash
# The release binaries and their symbols: fails unless every binary given
#   - carries no debug section and no symbol table;
#   - names its debug file SYMBOLS_DIR/<file>.debug in .gnu_debuglink, with
#     that file's CRC, and has the same build ID (CodeView signature) as it;
#   - resolves through that file a known function's address, taken from the
#     shipped binary, to the function's name and its source file and line:
#     for a DLL every export, for a program its main.
#   scripts/check-symbols.sh SYMBOLS_DIR BINARY...
set -euo pipefail

prefix=${KTN_BINUTILS_PREFIX:-i686-w64-mingw32-}
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "$#" -lt 2 ]; then
  echo "usage: $0 SYMBOLS_DIR BINARY..." >&2
  exit 2
fi
symbols=$1
shift

fail() {
  echo "check-symbols: $name: $*" >&2
  status=1
}

build_id() { "${prefix}objdump" -p "$1" | sed -n 's/.*format RSDS signature \([0-9a-f]*\) age.*/\1/p'; }

# Resolves ADDRESS in DEBUG and checks that it names FUNCTION and a line of
# a source file of this tree. (A function that the compiler folded into an
# identical one keeps its lines but has no name of its own: "??".)
resolves() {
  local debug=$1 address=$2 function=$3 answer file found
  answer=$("${prefix}addr2line" -f -e "$debug" "$address")
  file=$(printf '%s\n' "$answer" | sed -n '2s/:[0-9]*\( .*\)\{0,1\}$//p')
  found=$(printf '%s\n' "$answer" | head -n 1)
  if { [ "$found" != "$function" ] && [ "$found" != "??" ]; } ||
    [[ "$file" != "$source_dir"/* ]] || [ ! -f "$file" ] ||
    ! printf '%s\n' "$answer" | sed -n 2p | grep -q ':[1-9][0-9]*'; then
    fail "$function at $address resolves to '$(echo $answer)'"
    return
  fi
  resolved+=("$function -> ${file#"$source_dir"/}:$(printf '%s\n' "$answer" | sed -n '2s/.*:\([0-9]*\).*/\1/p')")
}

status=0
for binary in "$@"; do
  name=$(basename "$binary")
  debug=$symbols/$name.debug
  resolved=()
  if [ ! -f "$binary" ] || [ ! -f "$debug" ]; then
    fail "missing $binary or $debug"
    continue
  fi
  sections=$("${prefix}objdump" -h "$binary" | awk '$1 ~ /^[0-9]+$/ {print $2}')
  if printf '%s\n' "$sections" | grep -q '^\.debug'; then
    fail "carries debug sections: $(printf '%s\n' "$sections" | grep '^\.debug' | tr '\n' ' ')"
  fi
  if [ -n "$("${prefix}nm" "$binary" 2>/dev/null | head -n 1)" ]; then
    fail "carries a symbol table"
  fi
  if ! "${prefix}objdump" -h "$debug" | grep -q ' \.debug_line '; then
    fail "$name.debug has no line table"
  fi

  # .gnu_debuglink: the file name, NUL, padding to 4, the file's CRC-32.
  link=$(mktemp)
  "${prefix}objcopy" --dump-section .gnu_debuglink="$link" "$binary" /dev/null 2>/dev/null || true
  if ! python3 - "$link" "$debug" <<'EOF'; then
import os, sys, zlib
data = open(sys.argv[1], "rb").read()
name, _, rest = data.partition(b"\0")
crc = int.from_bytes(data[-4:], "little") if len(data) >= 8 else None
want = zlib.crc32(open(sys.argv[2], "rb").read())
sys.exit(0 if name.decode() == os.path.basename(sys.argv[2]) and crc == want else 1)
EOF
    fail "its .gnu_debuglink does not name $name.debug with its CRC"
  fi
  rm -f "$link"
  id=$(build_id "$binary")
  if [ -z "$id" ] || [ "$id" != "$(build_id "$debug")" ]; then
    fail "build ID '$id' differs from its debug file's '$(build_id "$debug")'"
  fi

  # Addresses as a crash report gives them: image base plus RVA, read from
  # the shipped binary.
  dump=$("${prefix}objdump" -p "$binary")
  base=$((16#$(printf '%s\n' "$dump" | awk '$1 == "ImageBase" {print $2}')))
  exports=$(printf '%s\n' "$dump" | awk '
    /^Export Address Table -- Ordinal Base/ { base = $NF; table = 1; next }
    table && /Export RVA/ { gsub(/[][+]/, " "); rva[$1] = $4; next }
    /^\[Ordinal\/Name Pointer\] Table/ { table = 0; names = 1; next }
    names && /^\t\[/ { gsub(/[][]/, " "); print $2, rva[$1]; next }
    names && /^$/ { names = 0 }')
  if [ -n "$exports" ]; then
    while read -r function rva; do
      resolves "$debug" "$(printf '0x%x' $((base + 16#$rva)))" "$function"
    done <<<"$exports"
  else
    main=$("${prefix}nm" "$debug" | awk '$3 == "_main" {print $1}')
    if [ -z "$main" ]; then
      fail "no exports and no main to resolve"
    else
      resolves "$debug" "0x$main" main
    fi
  fi
  [ "${#resolved[@]}" -gt 0 ] && echo "check-symbols: $name (build ID $id): ${resolved[*]}"
done
exit "$status"
