#!/usr/bin/env bash
# A short, bounded run of every fuzzer over its committed seed corpus.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${KTN_FUZZ_SECONDS:-20}
found=0
for fuzzer in build/fuzz/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  found=1
  name=$(basename "$fuzzer")
  corpus=fuzz/corpus/${name%_fuzz}
  work=$(mktemp -d)
  echo "fuzz: $name for ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=0 "$work" "$corpus" 2>&1 | tail -n 3
  rm -rf "$work"
done
[ "$found" = 1 ] || echo "fuzz: no fuzzers built"
