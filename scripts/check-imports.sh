#!/usr/bin/env bash
# Fails unless every DLL given imports from Windows system DLLs only: a
# station has no compiler runtime (libgcc, libstdc++, libwinpthread), so a
# DLL that needs one does not load there.
#   scripts/check-imports.sh ktnlink.dll Velmora.dll
set -euo pipefail

objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
# The system DLLs, upper case; names are compared case-insensitively.
declare -A allowed=()
for name in KERNEL32 USER32 GDI32 ADVAPI32 WSOCK32 WS2_32 OLE32 OLEAUT32 COMCTL32 COMDLG32 \
  MSVCRT MSIMG32 SHELL32 SHLWAPI CRYPT32 RPCRT4 VERSION NTDLL; do
  allowed[$name.DLL]=1
done

if [ "$#" -eq 0 ]; then
  echo "usage: $0 DLL..." >&2
  exit 2
fi

status=0
for dll in "$@"; do
  if [ ! -f "$dll" ]; then
    echo "check-imports: $dll: no such file" >&2
    status=1
    continue
  fi
  if ! dump=$("$objdump" -p "$dll"); then
    echo "check-imports: $dll: $objdump failed" >&2
    status=1
    continue
  fi
  names=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p')
  if [ -z "$names" ]; then
    echo "check-imports: $dll: no import table found" >&2
    status=1
    continue
  fi
  bad=()
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    [ -n "${allowed[${name^^}]:-}" ] || bad+=("$name")
  done <<<"$names"
  if [ "${#bad[@]}" -ne 0 ]; then
    echo "check-imports: $(basename "$dll") imports non-system DLLs: ${bad[*]}" >&2
    status=1
  else
    echo "check-imports: $(basename "$dll"): $(echo $names)"
  fi
done
exit "$status"
