#!/usr/bin/env bash
# The installer as a site uses it, in a Wine prefix of its own (made fresh,
# removed at the end). First its tables as msitools read them back; then:
#   1. silent install with INSTALLDIR, SERVERADDRESS, the key pin and every
#      Velmora.ini property: the DLLs in the folder, the values in
#      HKLM\SOFTWARE\Velmora, the keys in Velmora.ini, the install location
#      registered, no tools;
#   2. a balance query through the installed DLLs against the simulator
#      (pinned to its key, the port from the provisioned Velmora.ini);
#   3. a later version over it given one property: that key alone changes;
#   4. ADDLOCAL=ALL adds the tools (not the simulator); they run;
#   5. a later version given no properties: the tools kept by the package's
#      own means (and whether the platform's msiexec migrates feature states
#      by itself, from a package without them: printed, not judged);
#   6. a rebuild of the same version replaces it (one entry); a repair puts
#      a deleted DLL back; the client feature cannot be removed on its own;
#      an older version is refused;
#   7. uninstall given a wrong INSTALLDIR: every file the install put is
#      gone, Velmora.ini stays with its keys, the values are gone;
#   8. values written by hand survive an install and an uninstall given no
#      properties; SERVERKEYSHA256 takes two pins; =none removes the pin.
#   tests/release/package-test.sh BUILD_DIR
# With KTN_PACKAGE_TEST_PLATFORM_MIGRATION=1 it stops at 5, judging whether
# the platform's msiexec kept the tools by itself: exit 0 when it did, 1 when
# it did not, and 3 when anything before that check failed or the script
# stopped early (the check then tells nothing).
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
migration=${KTN_PACKAGE_TEST_PLATFORM_MIGRATION:-}
judged= # set once the migration check has been reached
cleanup() {
  local status=$?
  [ -n "$server_pid" ] && { wine "$build/bin/transaction_server.exe" --stop --port "${port:-0}" \
    >/dev/null 2>&1 || true; kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  wineserver -k 2>/dev/null || true
  [ -n "${KTN_KEEP_PACKAGE_TEST:-}" ] || rm -rf "$work"
  if [ -n "$migration" ] && [ -z "$judged" ]; then
    [ "$status" -eq 3 ] || echo "package-test: stopped before the migration check (status $status)" >&2
    status=3
  fi
  exit "$status"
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

# Four installers from the one build: this version, two later ones, a later
# one without its own way of keeping the tools, and a rebuild of the last.
source "$build/release.env"
IFS=. read -r major minor patch <<<"$KTN_VERSION"
v2=$major.$minor.$((patch + 1))
v3=$major.$minor.$((patch + 2))
bash "$root/packaging/package.sh" "$build" "$work/v1" >/dev/null
bash "$root/packaging/package.sh" --version "$v2" "$build" "$work/v2" >/dev/null
bash "$root/packaging/package.sh" --version "$v3" "$build" "$work/v3" >/dev/null
win() { echo "Z:${1//\//\\}"; }
msi1=$work/v1/velmora-station-$KTN_VERSION.msi
msi2=$work/v2/velmora-station-$v2.msi
msi3=$work/v3/velmora-station-$v3.msi
# The platform's feature migration alone: the tools' own condition taken out.
cp "$msi3" "$work/v3-plain.msi"
msibuild "$work/v3-plain.msi" -q "DELETE FROM \`Condition\` WHERE \`Feature_\` = 'Tools'" -q \
  "UPDATE \`Property\` SET \`Value\` = '{5A6B7C8D-9E0F-4A1B-8C2D-3E4F5A6B7C8D}' WHERE \`Property\` = 'ProductCode'"
# Another commit's build of the same version: another product code.
cp "$msi3" "$work/v3-rebuild.msi"
msibuild "$work/v3-rebuild.msi" -q \
  "UPDATE \`Property\` SET \`Value\` = '{0D1E2F3A-4B5C-4D6E-8F70-8192A3B4C5D6}' WHERE \`Property\` = 'ProductCode'"
product_code() { msiinfo export "$1" Property | awk -F'\t' '$1 == "ProductCode" {print $2}' | tr -d '\r'; }
code1=$(product_code "$msi1")
code2=$(product_code "$msi2")
code3=$(product_code "$msi3")
code3plain=$(product_code "$work/v3-plain.msi")
code3rebuild=$(product_code "$work/v3-rebuild.msi")
properties=$("$root/packaging/settings_table.py" "$build" | awk '{print toupper($1)}')

step "0. the tables, read back"
table() { msiinfo export "$msi1" "$1" | tail -n +4 | tr -d '\r'; }
expect "IniFile: one row per plug-in setting, [Settings], its property" test \
  "$(table IniFile | awk -F'\t' '$2 == "Velmora.ini" && $4 == "Settings" && $6 == "[" toupper($5) "]" {print toupper($5)}' | sort)" = \
  "$(printf '%s\n' $properties | sort)"
expect "the Velmora.ini components are permanent and conditioned on their property" test \
  "$(table Component | awk -F'\t' '$1 ~ /^Ini/ && $4 == 16 && $5 == toupper(substr($1, 4)) {n++} END {print n}')" = \
  "$(printf '%s\n' $properties | wc -l)"
secure=$(table Property | awk -F'\t' '$1 == "SecureCustomProperties" {print $2}')
for p in INSTALLDIR SERVERADDRESS SERVERKEYSHA256 $properties; do
  expect "$p is a secure custom property" bash -c "tr ';' '\n' <<<'$secure' | grep -qx '$p'"
done
expect "every file has its version" test -z "$(table File | awk -F'\t' '$5 != "'"$KTN_VERSION"'.0"')"
expect "no simulator in the installer" bash -c "! msiinfo export '$msi1' File | grep -q transaction_server"
expect "the same version is an upgrade (VersionMax inclusive)" test \
  "$(table Upgrade | awk -F'\t' '$7 == "WIX_UPGRADE_DETECTED" {print $3, $5}')" = "$KTN_VERSION 513"
expect "the client feature's absent state disallowed" test \
  "$(table Feature | awk -F'\t' '$1 == "Client" {print $8}')" = 16
expect "product codes from version and commit: the same build, the same code" test \
  "$code1" = "$(product_code "$work/v1/velmora-station-$KTN_VERSION.msi")" -a "$code1" != "$code2"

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
registered() { # value $2 (DisplayVersion) of product code $1, or nothing
  wine reg query "$uninstall_key\\$1" /v "${2:-DisplayVersion}" 2>/dev/null | tr -d '\r' |
    awk -v n="${2:-DisplayVersion}" '$1 == n {$1 = ""; $2 = ""; sub(/^ +/, ""); print}'
}
ini() { # the value of Velmora.ini [Settings] $1 in the folder
  tr -d '\r' <"$folder/Velmora.ini" | awk -F= -v k="$1" '$1 == k {print substr($0, length(k) + 2)}'
}
# Its exit status is not judged: what it did is (a refused install fails).
msiexec() { wine msiexec "$@" </dev/null >/dev/null 2>&1 || true; }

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

step "1. install $KTN_VERSION with every property"
started=$(date +%s)
next_pin=$(printf '%064d' 0 | tr 0 b)
msiexec /i "$(win "$msi1")" /qn 'INSTALLDIR=C:\Station\Plugins' SERVERADDRESS=127.0.0.1 \
  SERVERKEYSHA256="$pin" PORTNUMBER="$port" CUSTOMERNUMBER=7 TERMINALID=31 BILLTYPE=5 \
  ACCOUNTTYPE=2 CONNECTTIMEOUT=5 ANSWERTIMEOUT=20 'JOURNALFILE=journal.log'
expect "both DLLs in C:\\Station\\Plugins" test -f "$folder/Velmora.dll" -a -f "$folder/ktnlink.dll"
expect "the installed DLLs are the build's" cmp -s "$folder/ktnlink.dll" "$build/bin/ktnlink.dll"
expect "no tools without asking" test ! -e "$folder/station.exe" -a ! -e "$folder/ktnclient.exe"
expect "ServerAddress 127.0.0.1" test "$(reg_value ServerAddress)" = 127.0.0.1
expect "ServerKeySHA256 the simulator's" test "$(reg_value ServerKeySHA256)" = "$pin"
for pair in PortNumber=$port CustomerNumber=7 TerminalID=31 BillType=5 AccountType=2 \
  ConnectTimeout=5 AnswerTimeout=20 JournalFile=journal.log; do
  expect "Velmora.ini ${pair%%=*}=${pair#*=}" test "$(ini "${pair%%=*}")" = "${pair#*=}"
done
expect "$KTN_VERSION registered" test "$(registered "$code1")" = "$KTN_VERSION"
expect "its install location registered" test "$(registered "$code1" InstallLocation)" = 'C:\Station\Plugins\'

step "2. a balance query through the installed DLLs"
expect "approved, balance 123.45" balance_query "$build/bin/station.exe" 'C:\Station\Plugins\Velmora.dll'
expect "journalled where Velmora.ini says" grep -q ' balance ' "$folder/journal.log"
cp "$folder/Velmora.ini" "$work/Velmora.ini.before"

step "3. $v2 over it, given TERMINALID alone"
msiexec /i "$(win "$msi2")" /qn TERMINALID=42
expect "TerminalID=42" test "$(ini TerminalID)" = 42
expect "every other line of Velmora.ini as it was" \
  diff <(grep -v '^TerminalID=' "$work/Velmora.ini.before") <(grep -v '^TerminalID=' "$folder/Velmora.ini")
expect "the DLLs still in C:\\Station\\Plugins" test -f "$folder/Velmora.dll" -a -f "$folder/ktnlink.dll"
expect "nothing in the default folder" test ! -e "$drive/Program Files/Velmora/Velmora.dll"
expect "ServerAddress kept" test "$(reg_value ServerAddress)" = 127.0.0.1
expect "ServerKeySHA256 kept" test "$(reg_value ServerKeySHA256)" = "$pin"
expect "$v2 registered, $KTN_VERSION gone" test "$(registered "$code2")" = "$v2" -a -z "$(registered "$code1")"
expect "still approved" balance_query "$build/bin/station.exe" 'C:\Station\Plugins\Velmora.dll'

step "4. the tools, when asked: ADDLOCAL=ALL"
msiexec /i "$(win "$msi2")" /qn ADDLOCAL=ALL
expect "station.exe and ktnclient.exe beside the DLLs" test -f "$folder/station.exe" -a -f "$folder/ktnclient.exe"
expect "no simulator" test ! -e "$folder/transaction_server.exe"
expect "the installed station host approved" balance_query 'C:\Station\Plugins\station.exe' 'C:\Station\Plugins\Velmora.dll'
expect "the installed ktnclient approved" bash -c "cd '$folder' && wine ktnclient.exe balance $card --port $port </dev/null >/dev/null 2>&1"

step "5. $v3 given no properties: the tools stay"
msiexec /i "$(win "$work/v3-plain.msi")" /qn
if [ -n "$migration" ]; then
  if [ "$failures" -ne 0 ]; then
    echo "package-test: $failures failures before the migration check" >&2
    exit 3
  fi
  judged=1
  if [ -f "$folder/station.exe" ]; then
    echo "ok    msiexec alone kept the Tools feature over an upgrade"
    exit 0
  fi
  echo "FAIL  msiexec alone kept the Tools feature over an upgrade" >&2
  exit 1
fi
if [ -f "$folder/station.exe" ]; then
  echo "platform: msiexec migrated the Tools feature by itself"
else
  echo "platform: msiexec did not migrate the Tools feature by itself (MigrateFeatureStates); the package keeps it"
  msiexec /i "$(win "$work/v3-plain.msi")" /qn ADDLOCAL=ALL
fi
msiexec /i "$(win "$msi3")" /qn
expect "the tools kept over an upgrade" test -f "$folder/station.exe" -a -f "$folder/ktnclient.exe"
expect "$v3 registered alone" test "$(registered "$code3")" = "$v3" -a -z "$(registered "$code3plain")" -a -z "$(registered "$code2")"

step "6. a rebuild of $v3 replaces it; the client stays; $v2 refused"
msiexec /i "$(win "$work/v3-rebuild.msi")" /qn
expect "the rebuild registered, the first build of $v3 gone" test "$(registered "$code3rebuild")" = "$v3" -a -z "$(registered "$code3")"
expect "the files and the tools in place" test -f "$folder/Velmora.dll" -a -f "$folder/station.exe"
rm "$folder/ktnlink.dll"
cp "$folder/Velmora.ini" "$work/Velmora.ini.before"
msiexec /fa "$(win "$work/v3-rebuild.msi")" /qn
if [ -f "$folder/ktnlink.dll" ]; then
  echo "platform: msiexec /fa repaired"
else
  echo "platform: msiexec /fa does not repair here (Wine's msiexec fails it); the REINSTALL form does"
  msiexec /i "$(win "$work/v3-rebuild.msi")" /qn REINSTALL=ALL REINSTALLMODE=amus
fi
expect "a repair puts ktnlink.dll back" cmp -s "$folder/ktnlink.dll" "$build/bin/ktnlink.dll"
expect "... and leaves Velmora.ini alone" cmp -s "$folder/Velmora.ini" "$work/Velmora.ini.before"
msiexec /i "$(win "$work/v3-rebuild.msi")" /qn REMOVE=Client
expect "REMOVE=Client refused: the DLLs stay" test -f "$folder/Velmora.dll" -a -f "$folder/ktnlink.dll"
msiexec /i "$(win "$msi2")" /qn
expect "$v2 refused over $v3" test -z "$(registered "$code2")" -a "$(registered "$code3rebuild")" = "$v3"

step "7. uninstall given a wrong INSTALLDIR"
msiexec /x "$(win "$work/v3-rebuild.msi")" /qn 'INSTALLDIR=C:\Wrong'
left=$(cd "$folder" 2>/dev/null && ls -A | grep -v '^journal.log' || true)
expect "only Velmora.ini (and the journal) left (found: $(echo $left))" test "$left" = Velmora.ini
expect "Velmora.ini keeps its keys" test "$(ini TerminalID)" = 42 -a "$(ini PortNumber)" = "$port"
expect "ServerAddress removed" test -z "$(reg_value ServerAddress)"
expect "ServerKeySHA256 removed" test -z "$(reg_value ServerKeySHA256)"
expect "InstallDir removed" test -z "$(reg_value InstallDir)"
expect "nothing registered" test -z "$(registered "$code3rebuild")"

step "8. values written by hand"
wine reg add "$key" /v ServerAddress /t REG_SZ /d 10.9.8.7 /f >/dev/null 2>&1
wine reg add "$key" /v ServerKeySHA256 /t REG_SZ /d "$next_pin" /f >/dev/null 2>&1
msiexec /i "$(win "$msi1")" /qn
expect "the default folder" test -f "$drive/Program Files/Velmora/Velmora.dll"
expect "the hand-written ServerAddress untouched by an install" test "$(reg_value ServerAddress)" = 10.9.8.7
msiexec /x "$(win "$msi1")" /qn
expect "... and by its uninstall" test "$(reg_value ServerAddress)" = 10.9.8.7
expect "the hand-written pin too" test "$(reg_value ServerKeySHA256)" = "$next_pin"
expect "nothing left" test ! -e "$drive/Program Files/Velmora/Velmora.dll"
msiexec /i "$(win "$msi1")" /qn SERVERKEYSHA256="$pin,$next_pin"
expect "SERVERKEYSHA256 takes two pins" test "$(reg_value ServerKeySHA256)" = "$pin,$next_pin"
msiexec /i "$(win "$msi1")" /qn SERVERKEYSHA256=none
expect "SERVERKEYSHA256=none removes the pin" test -z "$(reg_value ServerKeySHA256)"
msiexec /x "$(win "$msi1")" /qn
expect "the hand-written ServerAddress still there" test "$(reg_value ServerAddress)" = 10.9.8.7

echo "package-test: $failures failures, $(($(date +%s) - started)) s after the prefix"
[ "$failures" -eq 0 ]
