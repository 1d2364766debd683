#!/usr/bin/env bash
# ktnclient in-doubt's reading of a large journal (bench/in_doubt_bench.cpp)
# at 200 and 400 MB in three shapes: the best of three runs of each, the
# 400 / 200 ratio (linear: about 2) and the floor of finding the line ends.
# Goals: 200 MB in under 10 s, and 400 MB in at most 2.5 times that.
#   KTN_JOURNAL_BENCH_BIN  the benchmark binary (build/native/bench/in_doubt_bench)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bin=${KTN_JOURNAL_BENCH_BIN:-build/native/bench/in_doubt_bench}
if [ ! -x "$bin" ]; then
  echo "bench: $bin is not built (cmake --preset native && cmake --build build/native)" >&2
  exit 1
fi
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_format=json >"$json"

python3 - "$json" <<'PY'
import json
import sys

with open(sys.argv[1]) as f:
    runs = json.load(f)["benchmarks"]
best = {}
for run in runs:
    if run.get("run_type") == "aggregate" and run["aggregate_name"] == "min":
        best[run["run_name"].split("/iterations")[0]] = run["real_time"] / 1000.0

failed = []
print("ktnclient in-doubt over a journal, best of 3 (seconds):")
for shape, name in ((0, "lines, the last torn"), (1, "one line without an end"),
                    (2, "lines, then a line without an end")):
    small = best.get(f"BM_InDoubtReport/{shape}/200")
    large = best.get(f"BM_InDoubtReport/{shape}/400")
    floor = best.get(f"BM_LineEnds/{shape}/200")
    if small is None or large is None or floor is None:
        print(f"  {name}: missing")
        failed.append(name)
        continue
    ratio = large / small
    met = small < 10 and ratio <= 2.5
    if not met:
        failed.append(name)
    print(f"  {name:<36} 200 MB {small:6.2f} s  400 MB {large:6.2f} s  x{ratio:4.2f}  "
          f"(line ends alone {floor * 1000:5.1f} ms)  {'met' if met else 'NOT MET'}")
if failed:
    print("goals not met: " + ", ".join(failed))
    sys.exit(1)
PY
