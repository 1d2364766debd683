#!/usr/bin/env bash
# Fleets of stations against one simulator, each fleet under a Wine server
# of its own, so that the figure is the simulator's and not one Wine
# server's: all the processes of one Wine prefix share its server, which
# tops out at one CPU.
#   bash scripts/bench-fleet.sh K [--stations N (8)] [--transactions M (100)] [--runs R (1)]
# Each run starts a simulator (in the project's prefix) and K copies of
# `ktn_bench --stations N --transactions M --port P --with-others GOFILE`,
# copy i in the prefix build/fleet/prefix-i (made on first use). The copies
# start their stations together, when GOFILE appears; each prints its line.
# The run's line sums them:
#   fleets=K stations=K*N transactions=T failed=F per_second=R
# (R: T over the time from the first copy's start to the last copy's end),
# then the ledger: the approved postings of every copy against the change
# of the cards' balances, read with ktnclient before and after. With
# --runs R > 1 a last line gives the lowest, median and highest R. The
# first line tells the cores and the load of the machine. Exit status: 0
# when every run had no failure and an exact ledger, 1 otherwise, 2 usage.
# KTN_BUILD_DIR picks another Win32 build tree than build/win32.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
usage() {
  echo "usage: bash scripts/bench-fleet.sh K [--stations N] [--transactions M] [--runs R]" >&2
  exit 2
}
whole() { [[ "$1" =~ ^[1-9][0-9]*$ ]]; }
[ $# -ge 1 ] && whole "$1" || usage
fleets=$1
shift
stations=8
transactions=100
runs=1
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] && whole "$2" || usage
  case "$1" in
    --stations) stations=$2 ;;
    --transactions) transactions=$2 ;;
    --runs) runs=$2 ;;
    *) usage ;;
  esac
  shift 2
done

bin=$root/${KTN_BUILD_DIR:-build/win32}/bin
if [ ! -f "$bin/ktn_bench.exe" ]; then
  echo "bench-fleet: $bin/ktn_bench.exe missing (build the win32 preset first)" >&2
  exit 1
fi
source scripts/wine-env.sh
work=$root/build/fleet
mkdir -p "$work"
# The cards that ktn_bench's stations post to.
cards=(6036001234567890 6036009876543210)

# The fleets' prefixes, made once; their Wine servers stay up for the
# script and end with it, as does the simulator.
simulator=""
prefixes=()
for ((i = 1; i <= fleets; ++i)); do prefixes+=("$work/prefix-$i"); done
stop_all() {
  [ -n "$simulator" ] && kill "$simulator" 2>/dev/null || true
  for prefix in "${prefixes[@]}"; do WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; done
}
trap stop_all EXIT
for prefix in "${prefixes[@]}"; do
  (
    KTN_WINEPREFIX=$prefix bash scripts/wine-env.sh prefix >/dev/null
    WINEPREFIX=$prefix wineserver -p </dev/null >/dev/null 2>&1 || true
    WINEPREFIX=$prefix wine wineboot </dev/null >/dev/null 2>&1 || true
  ) &
done
wait

# The balance of card: ktnclient against the simulator, untimed.
balance() {
  (cd "$bin" && wine ktnclient.exe balance "$1" --port "$port" 2>/dev/null) |
    awk '$1 == "balance:" { print $2; found = 1 } END { exit !found }'
}
balances() {
  local card total=0 value
  for card in "${cards[@]}"; do
    value=$(balance "$card") || return 1
    total=$((total + value))
  done
  echo "$total"
}

echo "bench-fleet: $fleets fleets of $stations stations, $transactions transactions each;" \
  "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
rates=()
for ((run = 1; run <= runs; ++run)); do
  rm -f "$work"/copy-*.log "$work/go"
  (cd "$bin" && exec wine transaction_server.exe --port 0 </dev/null >"$work/simulator.log" 2>&1) &
  simulator=$!
  port=""
  for ((tries = 0; tries < 600; ++tries)); do
    port=$(grep -o 'listening on 127\.0\.0\.1:[0-9]*' "$work/simulator.log" | cut -d: -f2 || true)
    [ -n "$port" ] && break
    kill -0 "$simulator" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "bench-fleet: the simulator did not start:" >&2
    cat "$work/simulator.log" >&2
    exit 1
  fi
  before=$(balances) || { echo "bench-fleet: no balances before the run" >&2; exit 1; }

  go=$(winepath -w "$work/go")
  copies=()
  for ((i = 1; i <= fleets; ++i)); do
    (cd "$bin" && WINEPREFIX=${prefixes[i - 1]} exec wine ktn_bench.exe --stations "$stations" \
      --transactions "$transactions" --port "$port" --with-others "$go" \
      </dev/null >"$work/copy-$i.log" 2>&1) &
    copies+=($!)
  done
  # Every copy's stations are ready (or a copy has ended): then they go.
  for ((tries = 0; tries < 3000; ++tries)); do
    waiting=0
    for ((i = 1; i <= fleets; ++i)); do
      if ! grep -q '^ready' "$work/copy-$i.log" 2>/dev/null &&
        kill -0 "${copies[i - 1]}" 2>/dev/null; then
        waiting=1
      fi
    done
    [ "$waiting" -eq 0 ] && break
    sleep 0.1
  done
  touch "$work/go"
  run_status=0
  for copy in "${copies[@]}"; do wait "$copy" || run_status=1; done

  after=$(balances) || { echo "bench-fleet: no balances after the run" >&2; run_status=1; }
  (cd "$bin" && wine transaction_server.exe --stop --port "$port" >/dev/null 2>&1) || true
  wait "$simulator" 2>/dev/null || true
  simulator=""

  for ((i = 1; i <= fleets; ++i)); do sed 's/^/  /' "$work/copy-$i.log" | tr -d '\r'; done
  summary=$(cat "$work"/copy-*.log | tr -d '\r' | awk -v fleets="$fleets" '
    /^stations=/ {
      for (f = 1; f <= NF; ++f) { split($f, kv, "="); v[kv[1]] = kv[2] }
      copies += 1; stations += v["stations"]; total += v["transactions"]; failed += v["failed"]
      if (began == "" || v["began"] < began) began = v["began"]
      if (v["ended"] > ended) ended = v["ended"]
    }
    /^approved postings / { posted += $3 }
    END {
      if (copies != fleets) { print "missing"; exit }
      rate = ended > began ? total * 1000 / (ended - began) : 0
      printf "%d %d %d %d %.1f %d\n", copies, stations, total, failed, rate, posted
    }')
  if [ "$summary" = "missing" ] || [ -z "$summary" ]; then
    echo "bench-fleet: run $run: a copy printed no figures" >&2
    status=1
    continue
  fi
  read -r copies_seen total_stations total failed rate posted <<<"$summary"
  echo "fleets=$copies_seen stations=$total_stations transactions=$total failed=$failed" \
    "per_second=$rate"
  if [ -n "${after:-}" ]; then
    change=$((after - before))
    verdict=MISMATCH
    [ "$change" -eq "$posted" ] && verdict=exact
    echo "ledger: approved postings $posted cents, balances changed by $change cents: $verdict"
    [ "$verdict" = exact ] || run_status=1
  fi
  [ "$run_status" -eq 0 ] || status=1
  rates+=("$rate")
done

if [ "${#rates[@]}" -gt 1 ]; then
  printf '%s\n' "${rates[@]}" | sort -g | awk '{ r[NR] = $1 } END {
    printf "per_second over %d runs: lowest %s, median %s, highest %s\n", NR, r[1],
      (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2), r[NR] }'
fi
exit $status
