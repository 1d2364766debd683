#!/usr/bin/env bash
# The installer as a site uses it, in a Wine prefix of its own (made fresh,
# removed at the end):
#   1. silent install with INSTALLDIR, SERVERADDRESS and SERVERKEYSHA256: the
#      DLLs in the folder, the values in HKLM\SOFTWARE\Velmora, no tools;
#   2. a balance query through the installed DLLs against the simulator
#      (pinned to its key), approved; it leaves a Velmora.ini in the folder;
#   3. a later version installed over it, given no properties: the same
#      folder, the same values, Velmora.ini untouched, the old version gone;
#   4. ADDLOCAL=ALL adds the tools; the installed station host and ktnclient
#      run against the simulator;
#   5. uninstall given no properties: only Velmora.ini stays, the values are
#      gone;
#   6. an install given no properties: the default folder, no ServerAddress
#      or ServerKeySHA256 value; its uninstall leaves nothing.
#   tests/release/package-test.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/ktn-package-test.XXXXXX)

# The prefix and its wineserver are this test's alone.
export KTN_WINEPREFIX=$work/prefix
# shellcheck source=../../scripts/wine-env.sh
source "$root/scripts/wine-env.sh"
server_pid=
cleanup() {
  [ -n "$server_pid" ] && { wine "$build/bin/transaction_server.exe" --stop --port "${port:-0}" \
    >/dev/null 2>&1 || true; kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  wineserver -k 2>/dev/null || true
  [ -n "${KTN_KEEP_PACKAGE_TEST:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

failures=0
expect() { # expect DESCRIPTION COMMAND...
  local description=$1
  shift
  if "$@"; then
    echo "ok    $description"
  else
    echo "FAIL  $description" >&2
    failures=$((failures + 1))
  fi
}
step() { echo "== $*"; }

# Two installers from the one build: this version and a later one.
source "$build/release.env"
IFS=. read -r major minor patch <<<"$KTN_VERSION"
later=$major.$minor.$((patch + 1))
bash "$root/packaging/package.sh" "$build" "$work/v1" >/dev/null
bash "$root/packaging/package.sh" --version "$later" "$build" "$work/v2" >/dev/null
msi2="Z:${work//\//\\}\\v2\\velmora-station-$later.msi"
msi1="Z:${work//\//\\}\\v1\\velmora-station-$KTN_VERSION.msi"
product_code() { msiinfo export "$1" Property | awk -F'\t' '$1 == "ProductCode" {print $2}' | tr -d '\r'; }
code1=$(product_code "$work/v1/velmora-station-$KTN_VERSION.msi")
code2=$(product_code "$work/v2/velmora-station-$later.msi")

step "a fresh prefix"
bash "$root/scripts/wine-env.sh" prefix >/dev/null
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot </dev/null >/dev/null 2>&1 || true

drive=$WINEPREFIX/drive_c
folder=$drive/Station/Plugins
key='HKLM\SOFTWARE\Velmora'
reg_value() { # the data of value $1 under $key, or nothing
  wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n {print $NF}'
}
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
registered_version() { # DisplayVersion of product code $1, or nothing
  wine reg query "$uninstall_key\\$1" /v DisplayVersion 2>/dev/null | tr -d '\r' |
    awk '$1 == "DisplayVersion" {print $NF}'
}
msiexec() { wine msiexec "$@" </dev/null >/dev/null 2>&1; }

# The simulator from the build, for the whole test: its key is the one
# pinned.
(cd "$work" && exec wine "$build/bin/transaction_server.exe" --port 0 </dev/null >"$work/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 1 300); do
  grep -q '^listening on' "$work/server.log" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
pin=$(sed -n 's/^listening on .* sha256 \([0-9a-f]*\).*/\1/p' "$work/server.log" | head -n 1)
[ -n "$port" ] || { echo "package-test: the simulator did not start" >&2; cat "$work/server.log" >&2; exit 1; }
[ -n "$pin" ] || pin=$(printf '%064d' 0 | tr 0 a) # a simulator that prints no pin: any 64 hex digits
card=6036001234567890

balance_query() { # balance_query STATION PLUGIN: ReadCardInfo through the installed DLLs
  (cd "$work" && wine "$1" --plugin "$2" balance "$card" </dev/null 2>&1) | tr -d '\r' | tee "$work/station.log"
  grep -q 'ReadCardInfo status=0 balance=12345 ' "$work/station.log"
}

step "1. install $KTN_VERSION: INSTALLDIR, SERVERADDRESS, SERVERKEYSHA256"
started=$(date +%s)
msiexec /i "$msi1" /qn 'INSTALLDIR=C:\Station\Plugins' SERVERADDRESS=127.0.0.1 SERVERKEYSHA256="$pin"
expect "both DLLs in C:\\Station\\Plugins" test -f "$folder/Velmora.dll" -a -f "$folder/ktnlink.dll"
expect "the installed DLLs are the build's" cmp -s "$folder/ktnlink.dll" "$build/bin/ktnlink.dll"
expect "no tools without asking" test ! -e "$folder/station.exe" -a ! -e "$folder/transaction_server.exe" -a ! -e "$folder/ktnclient.exe"
expect "ServerAddress 127.0.0.1" test "$(reg_value ServerAddress)" = 127.0.0.1
expect "ServerKeySHA256 the simulator's" test "$(reg_value ServerKeySHA256)" = "$pin"
expect "$KTN_VERSION registered" test "$(registered_version "$code1")" = "$KTN_VERSION"

step "2. a balance query through the installed DLLs"
printf '[Settings]\r\nPortNumber=%s\r\n' "$port" >"$folder/Velmora.ini"
cp "$folder/Velmora.ini" "$work/Velmora.ini.before"
expect "approved, balance 123.45" balance_query "$build/bin/station.exe" 'C:\Station\Plugins\Velmora.dll'

step "3. $later over it, given no properties"
msiexec /i "$msi2" /qn
expect "the DLLs still in C:\\Station\\Plugins" test -f "$folder/Velmora.dll" -a -f "$folder/ktnlink.dll"
expect "nothing in the default folder" test ! -e "$drive/Program Files/Velmora/Velmora.dll"
expect "Velmora.ini untouched" cmp -s "$folder/Velmora.ini" "$work/Velmora.ini.before"
expect "ServerAddress kept" test "$(reg_value ServerAddress)" = 127.0.0.1
expect "ServerKeySHA256 kept" test "$(reg_value ServerKeySHA256)" = "$pin"
expect "$later registered" test "$(registered_version "$code2")" = "$later"
expect "$KTN_VERSION gone" test -z "$(registered_version "$code1")"
expect "still approved" balance_query "$build/bin/station.exe" 'C:\Station\Plugins\Velmora.dll'

step "4. the tools, when asked: ADDLOCAL=ALL"
msiexec /i "$msi2" /qn ADDLOCAL=ALL
expect "the tools beside the DLLs" test -f "$folder/station.exe" -a -f "$folder/transaction_server.exe" -a -f "$folder/ktnclient.exe"
expect "the installed station host approved" balance_query 'C:\Station\Plugins\station.exe' 'C:\Station\Plugins\Velmora.dll'
expect "the installed ktnclient approved" bash -c "cd '$folder' && wine ktnclient.exe balance $card --port $port </dev/null >/dev/null 2>&1"

step "5. uninstall, given no properties"
msiexec /x "$msi2" /qn
left=$(cd "$folder" 2>/dev/null && ls -A)
expect "only Velmora.ini left (found: $(echo $left))" test "$left" = Velmora.ini
expect "ServerAddress removed" test -z "$(reg_value ServerAddress)"
expect "ServerKeySHA256 removed" test -z "$(reg_value ServerKeySHA256)"
expect "InstallDir removed" test -z "$(reg_value InstallDir)"
expect "nothing registered" test -z "$(registered_version "$code2")"

step "6. install given no properties, then uninstall"
msiexec /i "$msi2" /qn
expect "the default folder" test -f "$drive/Program Files/Velmora/Velmora.dll"
expect "no ServerAddress value" test -z "$(reg_value ServerAddress)"
expect "no ServerKeySHA256 value" test -z "$(reg_value ServerKeySHA256)"
msiexec /x "$msi2" /qn
expect "nothing left" test ! -e "$drive/Program Files/Velmora/Velmora.dll"

echo "package-test: $failures failures, $(($(date +%s) - started)) s after the prefix"
[ "$failures" -eq 0 ]
