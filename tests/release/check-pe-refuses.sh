#!/usr/bin/env bash
# The import and processor checks refuse what they are there to refuse:
#   - a binary of the -posix runtime (a test program: winpthreads linked in),
#     naming GetTickCount64 and the thread-control imports;
#   - a release DLL once one of its imports is taken off the allowlist;
#   - the simulator's CreateThread unless it is named as starting threads;
#   - a DLL's read of the environment unless it is named (the plug-in's
#     REQUEST_METHOD check);
#   - ktnlink.dll's SSE2 instructions once the SSE2 forms are known by
#     another name.
#   check-pe-refuses.sh BIN_DIR
set -euo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)
check=("$scripts/check-pe.py" imports)
processor=("$scripts/check-pe.py" processor "$1/../symbols")
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

refuses() { # refuses DESCRIPTION PATTERN COMMAND...: COMMAND fails, naming PATTERN
  local description=$1 pattern=$2
  shift 2
  if "$@" >"$work/out" 2>&1; then
    echo "FAIL  $description: accepted" >&2
    failures=$((failures + 1))
  elif ! grep -q -- "$pattern" "$work/out"; then
    echo "FAIL  $description: refused without naming $pattern:" >&2
    cat "$work/out" >&2
    failures=$((failures + 1))
  else
    echo "ok    $description"
  fi
}

refuses "a -posix test program: GetTickCount64" 'KERNEL32.DLL!GetTickCount64' \
  "${check[@]}" "$bin/ktn_rnd_export_test.exe"
refuses "a -posix test program: SuspendThread" 'SuspendThread (thread control)' \
  "${check[@]}" "$bin/ktn_rnd_export_test.exe"
grep -v '^OLE32.DLL *CoCreateGuid ' "$scripts/xp-sp3-imports.txt" >"$work/allowlist"
refuses "ktnlink.dll without CoCreateGuid on the list" 'OLE32.DLL!CoCreateGuid' \
  env KTN_IMPORT_ALLOWLIST="$work/allowlist" "${check[@]}" "$bin/ktnlink.dll"
refuses "the simulator not named as starting threads" 'CreateThread (starts a thread)' \
  "${check[@]}" "$bin/transaction_server.exe"
refuses "the plug-in's environment read not named" 'GetEnvironmentVariableA (reads the environment)' \
  "${check[@]}" "$bin/Velmora.dll"
refuses "ktnlink.dll's SSE2 forms under another name" 'Sse2Forms::ClearOutput' \
  env KTN_SSE2_NAME=no-such-name "${processor[@]}" "$bin/ktnlink.dll"
[ "$failures" -eq 0 ]
