#!/usr/bin/env bash
# The project's Wine environment. Source it for the variables, or run it
# with "prefix" to create the prefix when it is missing.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEARCH=win32
export WINEDEBUG=-all
export WINEPREFIX=${KTN_WINEPREFIX:-$here/build/wineprefix}
export WINEDLLOVERRIDES="mscoree,mshtml="

if [ "${1:-}" = "prefix" ]; then
  set -euo pipefail
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
  fi
  # A crash ends the process instead of starting a debugger.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1 || true
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d 'false' /f >/dev/null 2>&1 || true
  wineserver -w || true
  echo "wine prefix: $WINEPREFIX"
fi
