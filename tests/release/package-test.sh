#!/usr/bin/env bash
# The installer as a site uses it, in a Wine prefix of its own (made fresh,
# removed at the end). First its tables as msitools read them back; then:
#   1. silent install with INSTALLDIR, SERVERADDRESS, the key pin and every
#      Velmora.ini property: the DLLs in the folder, the values in
#      HKLM\SOFTWARE\Velmora (each with its marker), the keys in
#      Velmora.ini, the install location registered, no tools;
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
#      gone, Velmora.ini stays with its keys, the values and every marker
#      are gone;
#   8. values written by hand are never taken: not by an install or an
#      uninstall given no properties, nor after the installer's own value
#      was deleted (and repaired) or changed by hand; SERVERKEYSHA256 takes
#      two pins; =none removes the pin;
#   9. the same package again, given values: they change, nothing else;
#  10. each value that the station does not take, on a bare station and as
#      an upgrade over an installed one: refused (non-zero, the property and
#      what is expected in the log), nothing installed, written or removed;
#  11. the edge values that it takes, installed.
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

# shellcheck source=installer-lib.sh
source "$here/installer-lib.sh"
migration=${KTN_PACKAGE_TEST_PLATFORM_MIGRATION:-}
judged= # set once the migration check has been reached
cleanup() {
  local status=$?
  installer_cleanup
  if [ -n "$migration" ] && [ -z "$judged" ]; then
    [ "$status" -eq 3 ] || echo "package-test: stopped before the migration check (status $status)" >&2
    status=3
  fi
  exit "$status"
}
trap cleanup EXIT

# Four installers from the one build: this version, two later ones, a later
# one without its own way of keeping the tools, and a rebuild of the last.
source "$build/release.env"
IFS=. read -r major minor patch <<<"$KTN_VERSION"
v2=$major.$minor.$((patch + 1))
v3=$major.$minor.$((patch + 2))
bash "$root/packaging/package.sh" "$build" "$work/v1" >/dev/null
bash "$root/packaging/package.sh" --version "$v2" "$build" "$work/v2" >/dev/null
bash "$root/packaging/package.sh" --version "$v3" "$build" "$work/v3" >/dev/null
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
code1=$(product_code "$msi1")
code2=$(product_code "$msi2")
code3=$(product_code "$msi3")
code3plain=$(product_code "$work/v3-plain.msi")
code3rebuild=$(product_code "$work/v3-rebuild.msi")
settings_keys=$("$root/packaging/settings_table.py" "$build" | awk '{print $1}')
properties=$(tr a-z A-Z <<<"$settings_keys")

step "0. the tables, read back"
table() { msiinfo export "$msi1" "$1" | tail -n +4 | tr -d '\r'; }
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
# The package's own actions: the check before anything is written or
# removed (in both sequences), the writing in the script (deferred, as the
# system: 1 + 1024 + 2048) once the files are in.
sequence() { table "$1" | awk -F'\t' -v a="$2" '$1 == a {print $3}'; }
for ui in InstallUISequence InstallExecuteSequence; do
  expect "$ui: CheckStationValues after AppSearch, before LaunchConditions" test \
    "$(sequence $ui AppSearch)" -lt "$(sequence $ui CheckStationValues)" -a \
    "$(sequence $ui CheckStationValues)" -lt "$(sequence $ui LaunchConditions)"
done
ex=InstallExecuteSequence
expect "the folder for the writing taken after CostFinalize, before anything is removed" test \
  "$(sequence $ex CostFinalize)" -lt "$(sequence $ex PlanStationValues)" -a \
  "$(sequence $ex PlanStationValues)" -lt "$(sequence $ex InstallValidate)"
expect "WriteStationValues after InstallFiles, before InstallFinalize, deferred as the system" test \
  "$(sequence $ex InstallFiles)" -lt "$(sequence $ex WriteStationValues)" -a \
  "$(sequence $ex WriteStationValues)" -lt "$(sequence $ex InstallFinalize)" -a \
  "$(table CustomAction | awk -F'\t' '$1 == "WriteStationValues" {print $2}')" = 3073
msiinfo extract "$msi1" Binary.InstallerActions >"$work/installer_actions.dll"
expect "the installer's own actions are the build's" cmp -s "$work/installer_actions.dll" \
  "$build/bin/installer_actions.dll"

step "a fresh prefix"
fresh_prefix
# The simulator from the build, for the whole test: its key is the one
# pinned.
start_simulator

step "1. install $KTN_VERSION with every property"
started=$(date +%s)
next_pin=$(printf '%064d' 0 | tr 0 b)
settings=(PORTNUMBER="$port" CUSTOMERNUMBER=7 TERMINALID=31 BILLTYPE=5 ACCOUNTTYPE=2 CONNECTTIMEOUT=5
  ANSWERTIMEOUT=20 'JOURNALFILE=journal.log')
expect "every Velmora.ini key of the plug-in's settings table given here" test \
  "$(printf '%s\n' "${settings[@]%%=*}" | sort)" = "$(printf '%s\n' $properties | sort)"
msiexec /i "$(win "$msi1")" /qn 'INSTALLDIR=C:\Station\Plugins' SERVERADDRESS=127.0.0.1 \
  SERVERKEYSHA256="$pin" "${settings[@]}"
expect "both DLLs in C:\\Station\\Plugins" test -f "$folder/Velmora.dll" -a -f "$folder/ktnlink.dll"
expect "the installed DLLs are the build's" cmp -s "$folder/ktnlink.dll" "$build/bin/ktnlink.dll"
expect "no tools without asking" test ! -e "$folder/station.exe" -a ! -e "$folder/ktnclient.exe"
expect "ServerAddress 127.0.0.1" test "$(reg_value ServerAddress)" = 127.0.0.1
expect "ServerKeySHA256 the simulator's" test "$(reg_value ServerKeySHA256)" = "$pin"
expect "a marker of each, holding what was written" test \
  "$(markers)" = "ServerAddress=127.0.0.1 ServerKeySHA256=$pin "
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
expect "... and the values with their markers" test "$(reg_value ServerAddress) $(markers)" = \
  "127.0.0.1 ServerAddress=127.0.0.1 ServerKeySHA256=$pin "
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
expect "no marker left, nor HKLM\\SOFTWARE\\Velmora" bash -c "! wine reg query '$key' >/dev/null 2>&1"
expect "nothing registered" test -z "$(registered "$code3rebuild")"

step "8. values written by hand are never taken"
hand_write() { wine reg add "$key" /v "$1" /t REG_SZ /d "$2" /f >/dev/null 2>&1; }
hand_delete() { wine reg delete "$key" /v "$1" /f >/dev/null 2>&1 || true; }
repair() { msiexec /i "$(win "$1")" /qn REINSTALL=ALL REINSTALLMODE=amus; }
hand_write ServerAddress 10.9.8.7
hand_write ServerKeySHA256 "$next_pin"
msiexec /i "$(win "$msi1")" /qn
expect "the default folder" test -f "$drive/Program Files/Velmora/Velmora.dll"
expect "the hand-written ServerAddress and pin untouched by an install, no marker written" test \
  "$(reg_value ServerAddress) $(reg_value ServerKeySHA256) $(markers)" = "10.9.8.7 $next_pin "
msiexec /x "$(win "$msi1")" /qn
expect "... and by its uninstall" test \
  "$(reg_value ServerAddress) $(reg_value ServerKeySHA256) $(markers)" = "10.9.8.7 $next_pin "
expect "nothing left" test ! -e "$drive/Program Files/Velmora/Velmora.dll"
msiexec /i "$(win "$msi1")" /qn SERVERKEYSHA256="$pin,$next_pin"
expect "SERVERKEYSHA256 takes two pins, and marks them" test \
  "$(reg_value ServerKeySHA256) $(markers)" = "$pin,$next_pin ServerKeySHA256=$pin,$next_pin "
msiexec /i "$(win "$msi1")" /qn SERVERKEYSHA256=none
expect "SERVERKEYSHA256=none removes the pin and its marker" test -z "$(reg_value ServerKeySHA256)$(markers)"
msiexec /x "$(win "$msi1")" /qn
expect "the hand-written ServerAddress still there" test "$(reg_value ServerAddress)" = 10.9.8.7

# The installer's own value deleted by hand, then a repair and an uninstall
# (1.2.0 kept the marker, and took the next hand-written value for its own).
hand_delete ServerAddress
msiexec /i "$(win "$msi1")" /qn SERVERADDRESS=10.1.2.3
hand_delete ServerAddress
repair "$msi1"
expect "a repair leaves a value deleted by hand deleted, and drops its marker" test \
  -z "$(reg_value ServerAddress)$(markers)"
msiexec /x "$(win "$msi1")" /qn
hand_write ServerAddress 10.9.8.7
msiexec /i "$(win "$msi1")" /qn
msiexec /x "$(win "$msi1")" /qn
expect "... so the next install and uninstall leave a hand-written one" test \
  "$(reg_value ServerAddress) $(markers)" = "10.9.8.7 "
# The installer's own value changed by hand, then an upgrade, a repair, an
# uninstall.
hand_delete ServerAddress
msiexec /i "$(win "$msi1")" /qn SERVERADDRESS=10.1.2.3 SERVERKEYSHA256="$pin"
hand_write ServerAddress 10.9.8.7
msiexec /i "$(win "$msi2")" /qn
expect "a value changed by hand is the site's: kept by an upgrade without its marker" test \
  "$(reg_value ServerAddress) $(reg_value ServerKeySHA256) $(markers)" = "10.9.8.7 $pin ServerKeySHA256=$pin "
repair "$msi2"
msiexec /x "$(win "$msi2")" /qn
expect "... and by a repair and an uninstall, which remove the installer's pin" test \
  "$(reg_value ServerAddress) $(reg_value ServerKeySHA256) $(markers)" = "10.9.8.7  "
hand_delete ServerAddress

step "9. the same package again, given values"
msiexec /i "$(win "$msi1")" /qn 'INSTALLDIR=C:\Station\Plugins' SERVERADDRESS=127.0.0.1 \
  SERVERKEYSHA256="$pin" PORTNUMBER="$port" TERMINALID=31
cp "$folder/Velmora.ini" "$work/Velmora.ini.before"
files_before=$(cd "$folder" && sha256sum ./*.dll)
# As the README gives it.
msiexec /i "$(win "$msi1")" /qn TERMINALID=18 SERVERKEYSHA256="$pin,$next_pin"
expect "TerminalID=18, every other line of Velmora.ini as it was" test "$(ini TerminalID)" = 18 -a \
  "$(grep -v '^TerminalID=' "$work/Velmora.ini.before")" = "$(grep -v '^TerminalID=' "$folder/Velmora.ini")"
expect "the two pins in force and marked, the address kept" test \
  "$(reg_value ServerKeySHA256) $(reg_value ServerAddress) $(markers)" = \
  "$pin,$next_pin 127.0.0.1 ServerAddress=127.0.0.1 ServerKeySHA256=$pin,$next_pin "
expect "the same product, once; the same files" test "$(registered "$code1")" = "$KTN_VERSION" -a \
  "$(cd "$folder" && sha256sum ./*.dll)" = "$files_before"
expect "still approved" balance_query "$build/bin/station.exe" 'C:\Station\Plugins\Velmora.dll'

step "10. values the station does not take: refused, nothing changed"
zeros=$(printf '%064d' 0)
bad=(PORTNUMBER=70000 PORTNUMBER=0 TERMINALID=-1 TERMINALID=100000 CUSTOMERNUMBER=abc BILLTYPE=65536
  ACCOUNTTYPE=4 CONNECTTIMEOUT=3601 ANSWERTIMEOUT=-5 'SERVERKEYSHA256=abc, def' "SERVERKEYSHA256=$pin"$'\r'
  "SERVERKEYSHA256=$zeros" "SERVERKEYSHA256=$pin;$next_pin" SERVERADDRESS=10.1.2.300 SERVERADDRESS=010.1.2.3
  SERVERADDRESS=10.1.2 JOURNALFILE=NUL 'JOURNALFILE=logs\COM1.log' 'JOURNALFILE=journal|copy'
  'JOURNALFILE=journal'$'\t''.log')
# (A '"' does not reach a property through Wine's command line: the host
# tests refuse it.)
# A line break in each Velmora.ini property, which would write keys and
# sections of its own.
for p in $properties; do bad+=("$p=1"$'\n''JournalFile=x'$'\n''[Other]'$'\n''AnswerTimeout=0'); done
refused() { # refused MSI PROPERTY=VALUE: a non-zero status, the log says why, nothing changed
  local before after status=0
  before=$(station_state)
  msiexec_status /i "$(win "$1")" /qn /l*v "$(win "$work/refused.log")" "$2" || status=$?
  after=$(station_state)
  [ "$status" -ne 0 ] || { echo "  exit status 0" >&2; return 1; }
  grep -q "Velmora: ${2%%=*} is not what the station takes: expected [a-z]" "$work/refused.log" ||
    { echo "  the log does not say why" >&2; return 1; }
  [ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after") >&2; return 1; }
}
msiexec /x "$(win "$msi1")" /qn
hand_write ServerAddress 10.9.8.7
for value in "${bad[@]}"; do
  expect "on a bare station: $(printf '%q' "$value") refused" refused "$msi1" "$value"
done
hand_delete ServerAddress
msiexec /i "$(win "$msi1")" /qn 'INSTALLDIR=C:\Station\Plugins' SERVERADDRESS=127.0.0.1 \
  SERVERKEYSHA256="$pin" TERMINALID=31 ADDLOCAL=ALL
for value in "${bad[@]}"; do
  expect "as an upgrade over $KTN_VERSION: $(printf '%q' "$value") refused" refused "$msi2" "$value"
done
expect "... which stays installed, with its tools" test "$(registered "$code1")" = "$KTN_VERSION" -a \
  -f "$folder/station.exe"

step "11. the edge values that the station takes"
same() { [ "$1" = "$2" ] || { echo "  found: $1" >&2; return 1; }; }
edges=("PORTNUMBER=65535 CUSTOMERNUMBER=65535 TERMINALID=99999 BILLTYPE=65535 ACCOUNTTYPE=3 CONNECTTIMEOUT=3600 ANSWERTIMEOUT=0 SERVERADDRESS=255.255.255.255 SERVERKEYSHA256=$pin,$next_pin"
  "PORTNUMBER=1 CUSTOMERNUMBER=1 TERMINALID=1 BILLTYPE=0 ACCOUNTTYPE=0 CONNECTTIMEOUT=0 ANSWERTIMEOUT=3600 SERVERADDRESS=0.0.0.0 SERVERKEYSHA256=$pin")
for edge in "${edges[@]}"; do
  read -r -a given <<<"$edge"
  msiexec /i "$(win "$msi2")" /qn "${given[@]}" 'JOURNALFILE=C:\Station Journal\station 1.log'
  found=
  for pair in "${given[@]}"; do
    case "${pair%%=*}" in
      SERVERADDRESS) found+="SERVERADDRESS=$(reg_value ServerAddress) " ;;
      SERVERKEYSHA256) found+="SERVERKEYSHA256=$(reg_value ServerKeySHA256) " ;;
      *) found+="${pair%%=*}=$(ini "$(awk -v p="${pair%%=*}" 'toupper($1) == p {print $1}' <<<"$settings_keys")") " ;;
    esac
  done
  expect "installed: $edge" same "$found" "$edge "
done
expect "... with the journal path of blanks" test "$(ini JournalFile)" = 'C:\Station Journal\station 1.log'
msiexec /x "$(win "$msi2")" /qn
expect "and uninstalled: no value, no marker" bash -c "! wine reg query '$key' >/dev/null 2>&1"

echo "package-test: $failures failures, $(($(date +%s) - started)) s after the prefix"
[ "$failures" -eq 0 ]
