#!/usr/bin/env bash
# The transaction benchmark under Wine: ktnlink.dll against the simulator on
# 127.0.0.1, beside its floor (the same platform calls and bytes, nothing
# else), then 1,000 transactions in a row for growth of time and memory.
# Arguments go to ktn_bench (--pairs N, --transactions N, --warm-up N).
# KTN_BUILD_DIR picks another Win32 build tree than build/win32.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bin=${KTN_BUILD_DIR:-build/win32}/bin
if [ ! -f "$bin/ktn_bench.exe" ]; then
  echo "bench-exchange: $bin/ktn_bench.exe missing (build the win32 preset first)" >&2
  exit 1
fi
source scripts/wine-env.sh
cd "$bin"
wine ktn_bench.exe "$@"
