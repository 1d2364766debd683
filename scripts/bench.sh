#!/usr/bin/env bash
# The benchmarks: the codecs natively (Google Benchmark), the transaction
# under Wine against the simulator. Each prints its ratio to its reference.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
status=0
for part in scripts/bench-native.sh scripts/bench-exchange.sh; do
  if [ -f "$part" ]; then
    bash "$part" || status=1
  else
    echo "bench: $part missing"
  fi
done
exit $status
