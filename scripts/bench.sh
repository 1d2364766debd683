#!/usr/bin/env bash
# The benchmarks: the codecs and the in-doubt report's reading natively
# (Google Benchmark), the transaction under Wine against the simulator.
# Each prints its ratio to its reference.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
status=0
bash scripts/bench-native.sh || status=1
bash scripts/bench-journal.sh || status=1
bash scripts/bench-exchange.sh || status=1
exit $status
