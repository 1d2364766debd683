#!/usr/bin/env bash
# Upgrades from the releases before this one, as a fleet has them: each
# release's installer as it shipped (tests/release/releases); in a Wine
# prefix of the test's own, for each:
#   1. the release installed with a folder, the server address and pin,
#      Velmora.ini (1.1.0 had no properties for it: written by hand) and
#      the tools; a balance query through it, which starts the journal;
#   2. this release over it, given no properties: the folder, both values
#      (now marked as the installer's), the tools, Velmora.ini and the
#      journal as they were, the release gone; a balance query through this
#      release's tools;
#   3. its uninstall: the values and the markers gone, Velmora.ini and the
#      journal left;
#   4. the release installed without values, then written by hand: this
#      release over it keeps them, and its uninstall leaves them;
# then 1.2.0's stale marker (the value deleted by hand, a repair, an
# uninstall) under a value written by hand afterwards: this release's
# install and uninstall leave it; and values that the station does not take,
# given to this release over an installed 1.2.0: refused, 1.2.0 and its
# values as they were.
#   tests/release/upgrade-test.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
shipped=$here/releases
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/ktn-upgrade-test.XXXXXX)
# shellcheck source=installer-lib.sh
source "$here/installer-lib.sh"
trap installer_cleanup EXIT

# The releases, as shipped: their installers are kept beside this script
# (tests/release/releases, made from their commits by make-releases.sh), so
# that the test needs neither the repository's history nor their builds.
releases=(1.1.0 1.2.0)
started=$(date +%s)
for version in "${releases[@]}"; do
  mkdir -p "$work/release-$version"
  cp "$shipped/velmora-station-$version.msi" "$work/release-$version/"
done

source "$build/release.env"
this=$work/this/velmora-station-$KTN_VERSION.msi
bash "$root/packaging/package.sh" "$build" "$work/this" >/dev/null
this_code=$(product_code "$this")

step "a fresh prefix"
fresh_prefix
start_simulator
next_pin=$(printf '%064d' 0 | tr 0 b)
journal=$folder/journal.log
settings_text="[Settings]"$'\r\n'"PortNumber=$port"$'\r\n'"TerminalID=31"$'\r\n'"JournalFile=journal.log"$'\r\n'

for version in "${releases[@]}"; do
  old=$work/release-$version/velmora-station-$version.msi
  old_code=$(product_code "$old")

  step "1. $version with values and the tools"
  if [ "$version" = 1.1.0 ]; then
    msiexec /i "$(win "$old")" /qn 'INSTALLDIR=C:\Station\Plugins' SERVERADDRESS=127.0.0.1 \
      SERVERKEYSHA256="$pin" ADDLOCAL=ALL
    printf '%s' "$settings_text" >"$folder/Velmora.ini"
  else
    msiexec /i "$(win "$old")" /qn 'INSTALLDIR=C:\Station\Plugins' SERVERADDRESS=127.0.0.1 \
      SERVERKEYSHA256="$pin" ADDLOCAL=ALL PORTNUMBER="$port" TERMINALID=31 JOURNALFILE=journal.log
  fi
  expect "$version registered" test "$(registered "$old_code")" = "$version"
  expect "$version's station host approved, through its DLLs" \
    balance_query 'C:\Station\Plugins\station.exe' 'C:\Station\Plugins\Velmora.dll'
  expect "its journal started" test -s "$journal"
  cp "$folder/Velmora.ini" "$work/Velmora.ini.before"
  cp "$journal" "$work/journal.before"

  step "2. this release over $version, given no properties"
  msiexec /i "$(win "$this")" /qn
  expect "this release registered, $version gone" test \
    "$(registered "$this_code")" = "$KTN_VERSION" -a -z "$(registered "$old_code")"
  expect "the folder kept: this release's DLLs in it, nothing in the default one" test \
    -f "$folder/Velmora.dll" -a ! -e "$drive/Program Files/Velmora"
  expect "... the build's" cmp -s "$folder/ktnlink.dll" "$build/bin/ktnlink.dll"
  expect "the tools kept: this release's" cmp -s "$folder/station.exe" "$build/bin/station.exe"
  expect "ServerAddress and the pin kept, and now the installer's" test \
    "$(reg_value ServerAddress) $(reg_value ServerKeySHA256) $(markers)" = \
    "127.0.0.1 $pin ServerAddress=127.0.0.1 ServerKeySHA256=$pin "
  expect "Velmora.ini as it was" cmp -s "$folder/Velmora.ini" "$work/Velmora.ini.before"
  expect "the journal as it was" cmp -s "$journal" "$work/journal.before"
  expect "this release's station host approved" \
    balance_query 'C:\Station\Plugins\station.exe' 'C:\Station\Plugins\Velmora.dll'

  step "3. uninstall"
  msiexec /x "$(win "$this")" /qn
  expect "the values and the markers gone" bash -c "! wine reg query '$key' >/dev/null 2>&1"
  expect "Velmora.ini and the journal left" test -f "$folder/Velmora.ini" -a -f "$journal"
  rm -rf "$drive/Station"

  step "4. $version without values, written by hand afterwards"
  msiexec /i "$(win "$old")" /qn 'INSTALLDIR=C:\Station\Plugins'
  wine reg add "$key" /v ServerAddress /t REG_SZ /d 10.9.8.7 /f >/dev/null 2>&1
  wine reg add "$key" /v ServerKeySHA256 /t REG_SZ /d "$next_pin" /f >/dev/null 2>&1
  msiexec /i "$(win "$this")" /qn
  expect "this release over it keeps them" test \
    "$(reg_value ServerAddress) $(reg_value ServerKeySHA256)" = "10.9.8.7 $next_pin"
  expect "no tools it did not have" test ! -e "$folder/station.exe"
  if [ "$version" = 1.1.0 ] && [ -n "$(markers)" ]; then
    # 1.1.0 wrote no marker; the installed component that wrote a value is
    # the only sign of it, and this platform registers the component of a
    # value 1.1.0 was not given too (1.1.0's own uninstall here removes
    # such a value, whoever wrote it).
    echo "platform: the values written by hand over a 1.1.0 installed without them are taken for 1.1.0's"
    msiexec /x "$(win "$this")" /qn
  else
    expect "... as the site's: no marker" test -z "$(markers)"
    msiexec /x "$(win "$this")" /qn
    expect "... and its uninstall leaves them" test \
      "$(reg_value ServerAddress) $(reg_value ServerKeySHA256)" = "10.9.8.7 $next_pin"
  fi
  wine reg delete "$key" /f >/dev/null 2>&1 || true
  rm -rf "$drive/Station"
done

old=$work/release-1.2.0/velmora-station-1.2.0.msi
step "1.2.0's stale marker under a value written by hand"
msiexec /i "$(win "$old")" /qn SERVERADDRESS=10.1.2.3
wine reg delete "$key" /v ServerAddress /f >/dev/null 2>&1
msiexec /i "$(win "$old")" /qn REINSTALL=ALL REINSTALLMODE=amus
msiexec /x "$(win "$old")" /qn
expect "1.2.0 leaves its marker behind" test "$(markers)" = "ServerAddress=1 "
wine reg add "$key" /v ServerAddress /t REG_SZ /d 10.9.8.7 /f >/dev/null 2>&1
msiexec /i "$(win "$this")" /qn
expect "this release does not take the value, and drops the stale marker" test \
  "$(reg_value ServerAddress) $(markers)" = "10.9.8.7 "
msiexec /x "$(win "$this")" /qn
expect "... nor does its uninstall" test "$(reg_value ServerAddress) $(markers)" = "10.9.8.7 "
wine reg delete "$key" /f >/dev/null 2>&1 || true

step "values the station does not take, over an installed 1.2.0"
msiexec /i "$(win "$old")" /qn 'INSTALLDIR=C:\Station\Plugins' SERVERADDRESS=127.0.0.1 \
  SERVERKEYSHA256="$pin" ADDLOCAL=ALL TERMINALID=31
for value in SERVERADDRESS=10.1.2.300 "TERMINALID=5"$'\n''JournalFile=x' "SERVERKEYSHA256=$pin"$'\r'; do
  before=$(station_state)
  status=0
  msiexec_status /i "$(win "$this")" /qn /l*v "$(win "$work/refused.log")" "$value" || status=$?
  expect "$(printf '%q' "$value") refused, the property named in the log" test "$status" -ne 0 -a \
    -n "$(grep "Velmora: ${value%%=*} is not what the station takes: expected " "$work/refused.log")"
  expect "... 1.2.0 and its values as they were" test "$before" = "$(station_state)"
done
msiexec /x "$(win "$old")" /qn

echo "upgrade-test: $failures failures, $(($(date +%s) - started)) s"
[ "$failures" -eq 0 ]
