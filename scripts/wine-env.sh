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
  # Made once; a prefix that exists is left alone (its wineserver may be
  # running for somebody else, so nothing here waits for it).
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    # A crash ends the process instead of starting a debugger.
    key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
    wine reg add "$key" /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1 || true
    wine reg add "$key" /v Debugger /t REG_SZ /d false /f >/dev/null 2>&1 || true
    wineserver -w || true
  fi
  # Debian's Wine does not look into its own font folder: Tahoma (the
  # dialogs' font) and Marlett (the caption buttons) go into the prefix.
  fonts=$WINEPREFIX/drive_c/windows/Fonts
  if [ -d /usr/share/wine/fonts ] && [ ! -f "$fonts/tahoma.ttf" ]; then
    mkdir -p "$fonts"
    cp /usr/share/wine/fonts/*.ttf "$fonts/"
  fi
  echo "wine prefix: $WINEPREFIX"
fi
