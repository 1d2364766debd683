#!/usr/bin/env bash
# The whole road on this machine: the transaction server simulator, the
# station host, Velmora.dll and ktnlink.dll. A balance query and a 10-cent
# posting for the demo card, in a station folder of its own.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/wine-env.sh

bin=build/win32/bin
card=6036001234567890
station=$(mktemp -d /tmp/ktn-demo.XXXXXX)
cp "$bin"/{Velmora.dll,ktnlink.dll,station.exe,transaction_server.exe} "$station/"
cd "$station"

server_log=$station/server.log
wine transaction_server.exe --port 0 --accounts accounts.txt </dev/null >"$server_log" 2>&1 &
server=$!
stop_server() {
  wine transaction_server.exe --stop --port "${port:-0}" >/dev/null 2>&1 || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}
trap stop_server EXIT

for _ in $(seq 1 300); do
  grep -q "^listening on" "$server_log" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$server_log" | head -n 1)
[ -n "$port" ] || { echo "demo: the simulator did not start" >&2; cat "$server_log" >&2; exit 1; }

# The plug-in's settings file, beside it: the simulator's port.
printf '[Settings]\r\nPortNumber=%s\r\nJournalFile=journal.log\r\n' "$port" > Velmora.ini

echo "== simulator on 127.0.0.1:$port, station in $station"
echo "== balance query, then a 10-cent posting, for card ****${card: -4}"
wine station.exe balance "$card" post "$card" -10 | tee station.log
echo "== what the simulator saw"
grep '^txn' "$server_log" || true
echo "== the station's journal"
cat journal.log

grep -q 'ReadCardInfo status=0 balance=12345' station.log
grep -q 'DoCardTransaction status=0 balance=12335 .*message="TSN: TransID=2"' station.log
echo "demo: balance 123.45, then 123.35 after the posting: approved"
