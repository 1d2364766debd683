#!/usr/bin/env bash
# The transaction benchmark under Wine: ktnlink.dll against the simulator on
# 127.0.0.1, beside its three floors (the same platform calls and bytes,
# nothing else: on the default key container, verify-only, and verify-only
# with the provider's module kept loaded, as the library keeps it), then
# 1,000 transactions in a row for growth of time and memory. The summary's
# goals: library / floor at most 0.75, library / module-kept floor at most
# 1.05.
#   bash scripts/bench-exchange.sh [--baseline DIR] [ktn_bench options]
# --baseline DIR runs DIR's ktnlink.dll (another build, for example the
# last release's bin folder) in the same rounds, in a process of its own,
# and adds library / baseline. Other arguments go to ktn_bench (--pairs N,
# --transactions N, --warm-up N). KTN_BUILD_DIR picks another Win32 build
# tree than build/win32.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bin=${KTN_BUILD_DIR:-build/win32}/bin
if [ ! -f "$bin/ktn_bench.exe" ]; then
  echo "bench-exchange: $bin/ktn_bench.exe missing (build the win32 preset first)" >&2
  exit 1
fi
source scripts/wine-env.sh
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--baseline" ] && [ $# -ge 2 ]; then
    if [ ! -f "$2/ktnlink.dll" ]; then
      echo "bench-exchange: no ktnlink.dll in $2" >&2
      exit 1
    fi
    args+=(--baseline "$(winepath -w "$(cd "$2" && pwd)")")
    shift 2
  else
    args+=("$1")
    shift
  fi
done
cd "$bin"
wine ktn_bench.exe "${args[@]}"
