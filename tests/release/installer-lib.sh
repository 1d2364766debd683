# What the installer tests share (sourced; bash). Before sourcing, set root
# (the source tree), build (a Win32 build) and work (the test's own folder,
# removed at the end). It gives them a Wine prefix and a wineserver of their
# own ($work/prefix), and on the first step:
#   expect DESCRIPTION COMMAND...   runs a check, counts a failure
#   step TEXT                       prints a heading
#   fresh_prefix                    makes the prefix and starts its server
#   start_simulator                 the build's simulator on a free port:
#                                   port, pin (its key's SHA-256)
#   balance_query STATION PLUGIN    ReadCardInfo through the installed DLLs
#   msiexec ARGS...                 msiexec, its status not judged (what it did is)
#   msiexec_status ARGS...          msiexec, its status returned (Wine cuts it
#                                   to 8 bits: 1603 is 67)
#   win PATH                        the Windows name of a Linux path (Z:)
#   reg_value NAME                  a value's data under HKLM\SOFTWARE\Velmora
#   markers                         every NAME=DATA under ...\Velmora\Installer
#   registered CODE [VALUE]         a product's DisplayVersion (or VALUE)
#   product_code MSI                the package's product code
#   ini KEY                         a key of Velmora.ini [Settings] in $folder
#   station_state                   the registry values, the registered
#                                   products, Velmora.ini and every file of
#                                   the install folders, as one text
# and installer_cleanup, for the script's EXIT trap.

export KTN_WINEPREFIX=$work/prefix
# shellcheck source=../../scripts/wine-env.sh
source "$root/scripts/wine-env.sh"
drive=$WINEPREFIX/drive_c
folder=$drive/Station/Plugins
key='HKLM\SOFTWARE\Velmora'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
card=6036001234567890
server_pid=
port=
pin=
failures=0

installer_cleanup() {
  if [ -n "$server_pid" ]; then
    wine "$build/bin/transaction_server.exe" --stop --port "${port:-0}" >/dev/null 2>&1 || true
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  wineserver -k 2>/dev/null || true
  [ -n "${KTN_KEEP_PACKAGE_TEST:-}" ] || rm -rf "$work"
}

expect() {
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

fresh_prefix() {
  bash "$root/scripts/wine-env.sh" prefix >/dev/null
  wineserver -p </dev/null >/dev/null 2>&1
  wine wineboot </dev/null >/dev/null 2>&1 || true
}

start_simulator() {
  (cd "$work" && exec wine "$build/bin/transaction_server.exe" --port 0 </dev/null >"$work/server.log" 2>&1) &
  server_pid=$!
  for _ in $(seq 1 300); do
    grep -q '^listening on' "$work/server.log" 2>/dev/null && break
    sleep 0.1
  done
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
  pin=$(sed -n 's/^listening on .* sha256 \([0-9a-f]*\).*/\1/p' "$work/server.log" | head -n 1)
  [ -n "$port" ] || { echo "installer test: the simulator did not start" >&2; cat "$work/server.log" >&2; exit 1; }
  [ -n "$pin" ] || pin=$(printf '%064d' 0 | tr 0 a) # a simulator that prints no pin: any 64 hex digits
}

balance_query() {
  (cd "$work" && wine "$1" --plugin "$2" balance "$card" </dev/null 2>&1) | tr -d '\r' >"$work/station.log"
  grep -q 'ReadCardInfo status=0 balance=12345 ' "$work/station.log" || { cat "$work/station.log" >&2; return 1; }
}

msiexec() { wine msiexec "$@" </dev/null >/dev/null 2>&1 || true; }
msiexec_status() { wine msiexec "$@" </dev/null >/dev/null 2>&1; }

win() { echo "Z:${1//\//\\}"; }

reg_value() {
  wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n {print $NF}'
}
markers() {
  wine reg query "$key\\Installer" 2>/dev/null | tr -d '\r' | awk '$2 ~ /^REG_/ {print $1 "=" $NF}' | sort | tr '\n' ' '
}
registered() {
  wine reg query "$uninstall_key\\$1" /v "${2:-DisplayVersion}" 2>/dev/null | tr -d '\r' |
    awk -v n="${2:-DisplayVersion}" '$1 == n {$1 = ""; $2 = ""; sub(/^ +/, ""); print}'
}
product_code() { msiinfo export "$1" Property | awk -F'\t' '$1 == "ProductCode" {print $2}' | tr -d '\r'; }
ini() {
  tr -d '\r' <"$folder/Velmora.ini" | awk -F= -v k="$1" '$1 == k {print substr($0, length(k) + 2)}'
}
station_state() {
  wine reg query "$key" /s 2>/dev/null | tr -d '\r'
  wine reg query "$uninstall_key" 2>/dev/null | tr -d '\r' | sort
  local dir
  for dir in "$folder" "$drive/Program Files/Velmora"; do
    if [ -d "$dir" ]; then (cd "$dir" && find . -type f | LC_ALL=C sort | xargs -r sha256sum); fi
  done
}
