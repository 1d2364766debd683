#!/usr/bin/env bash
# The Windows floor of the release binaries: fails unless every binary given
#   - imports from Windows system DLLs (or the release's own ktnlink.dll)
#     only: a station has no compiler runtime (libgcc, libstdc++,
#     libwinpthread);
#   - imports only functions on the Windows XP SP3 allowlist
#     (scripts/xp-sp3-imports.txt), and no thread-control function;
#   - says Windows 5.1 (XP) as its OS and subsystem version in its PE header.
#   scripts/check-imports.sh [--starts-threads NAME]... BINARY...
# --starts-threads NAME allows the [starts-threads] entries for the binary
# whose file name is NAME.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
allowlist=${KTN_IMPORT_ALLOWLIST:-$here/xp-sp3-imports.txt}

# The release's own DLLs: their exports are the project's.
declare -A own=([KTNLINK.DLL]=1 [VELMORA.DLL]=1)
# Named in the failure so that nobody adds them to the list by mistake.
declare -A thread_control=([SuspendThread]=1 [ResumeThread]=1 [GetThreadContext]=1
  [SetThreadContext]=1 [TerminateThread]=1 [Wow64SuspendThread]=1 [QueueUserAPC]=1)

declare -A allowed=() threads=()
section=
while read -r dll function _; do
  case $dll in
    '' | '#'*) continue ;;
    '[starts-threads]') section=threads; continue ;;
  esac
  if [ "$section" = threads ]; then
    threads["${dll^^} $function"]=1
  else
    allowed["${dll^^} $function"]=1
  fi
done <"$allowlist"

declare -A may_start_threads=()
binaries=()
while [ "$#" -gt 0 ]; do
  case $1 in
    --starts-threads) may_start_threads[$2]=1; shift 2 ;;
    *) binaries+=("$1"); shift ;;
  esac
done
if [ "${#binaries[@]}" -eq 0 ]; then
  echo "usage: $0 [--starts-threads NAME]... BINARY..." >&2
  exit 2
fi

status=0
for binary in "${binaries[@]}"; do
  name=$(basename "$binary")
  if [ ! -f "$binary" ]; then
    echo "check-imports: $binary: no such file" >&2
    status=1
    continue
  fi
  if ! dump=$("$objdump" -p "$binary"); then
    echo "check-imports: $name: $objdump failed" >&2
    status=1
    continue
  fi
  # "DLL Name: X" starts a DLL's block; its entries are "<vma> <hint> <name>"
  # (an import by ordinal has no name: "#<ordinal>").
  imports=$(printf '%s\n' "$dump" | awk '
    /^[[:space:]]*DLL Name:/ { dll = toupper($3); next }
    dll != "" && /^\t[0-9a-f]+\t/ { print dll, ($3 == "" || $3 == "<none>") ? "#" $2 : $3; next }
    /^$/ { }')
  if [ -z "$imports" ]; then
    echo "check-imports: $name: no import table found" >&2
    status=1
    continue
  fi
  bad=()
  while read -r dll function; do
    [ -n "${own[$dll]:-}" ] && continue
    key="$dll $function"
    if [ -n "${thread_control[$function]:-}" ]; then
      bad+=("$dll!$function (thread control)")
    elif [ -n "${threads[$key]:-}" ]; then
      [ -n "${may_start_threads[$name]:-}" ] || bad+=("$dll!$function (starts a thread)")
    elif [ -z "${allowed[$key]:-}" ]; then
      bad+=("$dll!$function")
    fi
  done <<<"$imports"

  versions=$(printf '%s\n' "$dump" | awk '
    $1 == "MajorOSystemVersion" { os = $2 } $1 == "MinorOSystemVersion" { os = os "." $2 }
    $1 == "MajorSubsystemVersion" { sub_ = $2 } $1 == "MinorSubsystemVersion" { sub_ = sub_ "." $2 }
    END { print os, sub_ }')
  read -r os subsystem <<<"$versions"
  if [ "$os" != 5.1 ] || [ "$subsystem" != 5.1 ]; then
    echo "check-imports: $name: OS version $os, subsystem version $subsystem; want 5.1 (Windows XP)" >&2
    status=1
  fi
  if [ "${#bad[@]}" -ne 0 ]; then
    echo "check-imports: $name imports what Windows XP SP3 or the allowlist does not allow:" >&2
    printf '  %s\n' "${bad[@]}" >&2
    status=1
  else
    dlls=$(printf '%s\n' "$imports" | awk '{print $1}' | sort -u | tr '\n' ' ')
    echo "check-imports: $name: $(printf '%s\n' "$imports" | wc -l) imports from ${dlls% }, on the allowlist; OS 5.1"
  fi
done
exit "$status"
