#!/usr/bin/env bash
# Runs the host cipher benchmarks and prints each ratio against its
# reference on one line. The machine's timings are noisy, so every case is
# repeated with the runs interleaved at random, and the best run of each
# case is compared (the median follows in brackets).
#   KTN_BENCH_BIN          the benchmark binary (build/native/bench/cipher_bench)
#   KTN_BENCH_REPETITIONS  runs per case (20)
#   KTN_BENCH_MIN_TIME     seconds per run (0.05)
# With --callgrind it counts instructions per call instead, under valgrind,
# in two builds: the host's (build/native/bench/cipher_count, KTN_COUNT_BIN)
# and the i686 count build, compiled as the DLLs are (preset native-i686,
# built here; KTN_COUNT_I686_BIN), whose lines start with "i686".
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The i686 count build against Debian's 32-bit libmcrypt, taken from its
# package (it cannot be installed beside the 64-bit one) and unpacked into
# the build folder.
build_i686() {
  local dir=build/native-i686
  local lib=$dir/libmcrypt-i386/usr/lib/i386-linux-gnu/libmcrypt.so.4
  if [ ! -e "$lib" ]; then
    mkdir -p "$dir/packages"
    (cd "$dir/packages" && apt-get -q download libmcrypt4:i386 >&2)
    dpkg -x "$dir"/packages/libmcrypt4_*_i386.deb "$dir/libmcrypt-i386"
  fi
  cmake --preset native-i686 >/dev/null
  cmake --build --preset native-i686 --target cipher_count >/dev/null
}

if [ "${1:-}" = "--callgrind" ]; then
  count=${KTN_COUNT_BIN:-build/native/bench/cipher_count}
  [ -x "$count" ] || { echo "bench: $count is not built" >&2; exit 1; }
  if [ -z "${KTN_COUNT_I686_BIN:-}" ]; then
    build_i686
  fi
  count_i686=${KTN_COUNT_I686_BIN:-build/native-i686/bench/cipher_count}
  out=$(mktemp)
  trap 'rm -f "$out"' EXIT
  # Instructions of RunWorkload for n calls: binary, workload, bytes, n.
  instructions() {
    valgrind --tool=callgrind --toggle-collect=RunWorkload --callgrind-out-file="$out" \
      "$1" "$2" "$3" "$4" >/dev/null 2>&1
    awk '/^summary:/ {print $2}' "$out"
  }
  per_call() {
    local none many
    none=$(instructions "$1" "$2" "$3" 0)
    many=$(instructions "$1" "$2" "$3" 1000)
    echo $(((many - none) / 1000))
  }
  ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
  # The block function's ratios: binary, the lines' prefix.
  count_blocks() {
    local ours literal
    for direction in encrypt decrypt; do
      ours=$(per_call "$1" "block256-$direction" 0)
      literal=$(per_call "$1" "literal-$direction" 0)
      echo "${2}Block256 $direction: $ours vs literal $literal: $(ratio "$literal" "$ours")x"
    done
  }
  # The text cipher's ratios: binary, the lines' prefix, the workloads'
  # prefix (none: the fastest path; "plain-": the plain path).
  count_texts() {
    local ours mcrypt
    for direction in encrypt decrypt; do
      for size in 64 256 2016; do
        ours=$(per_call "$1" "${3}text-$direction" "$size")
        mcrypt=$(per_call "$1" "mcrypt-$direction" "$size")
        echo "${2}TextCipher $direction $size bytes: $ours vs libmcrypt (no hex) $mcrypt:" \
          "$(ratio "$mcrypt" "$ours")x"
      done
    done
  }
  echo "Instructions per call (callgrind), host build:"
  count_blocks "$count" "  "
  count_texts "$count" "  " ""
  # The DLLs' path on this processor (SSE2), then the plain path that a
  # processor without SSE2 takes.
  echo "i686 build, compiled as the DLLs are:"
  count_blocks "$count_i686" "i686 "
  count_texts "$count_i686" "i686 " ""
  count_texts "$count_i686" "i686 plain " "plain-"
  exit 0
fi

bin=${KTN_BENCH_BIN:-build/native/bench/cipher_bench}
if [ ! -x "$bin" ]; then
  echo "bench: $bin is not built (cmake --preset native && cmake --build build/native)" >&2
  exit 1
fi
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_repetitions="${KTN_BENCH_REPETITIONS:-20}" \
  --benchmark_min_time="${KTN_BENCH_MIN_TIME:-0.05}" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$json"

python3 - "$json" <<'PY'
import json
import sys

with open(sys.argv[1]) as f:
    runs = json.load(f)["benchmarks"]
best, median = {}, {}
for run in runs:
    if run.get("run_type") != "aggregate":
        continue
    name = run["run_name"]
    if run["aggregate_name"] == "min":
        best[name] = run["real_time"]
    elif run["aggregate_name"] == "median":
        median[name] = run["real_time"]

failed = []

def line(label, ours, reference, goal=None):
    if ours not in best or reference not in best:
        print(f"{label}: missing ({ours} or {reference} did not run)")
        failed.append(label)
        return
    ratio = best[reference] / best[ours]
    ratio_median = median[reference] / median[ours]
    verdict = ""
    if goal is not None:
        verdict = f"  goal >= {goal}x: {'met' if ratio >= goal else 'NOT MET'}"
        if ratio < goal:
            failed.append(label)
    print(f"{label:<44} {best[ours]:9.0f} ns vs {best[reference]:9.0f} ns  "
          f"{ratio:5.2f}x ({ratio_median:5.2f}x median){verdict}")

print("Block function, per call, a new key each call (ours vs literal):")
line("  Block256 encrypt vs literal", "BM_Block256Encrypt", "BM_LiteralEncrypt", 8)
line("  Block256 decrypt vs literal", "BM_Block256Decrypt", "BM_LiteralDecrypt", 5)
for direction, verb in (("Encrypt", "encrypt"), ("Decrypt", "decrypt")):
    print(f"Text cipher {verb}, same key each call (ours vs libmcrypt ECB, key set once):")
    for size in (64, 256, 2016):
        line(f"  {size:4} bytes vs libmcrypt (no hex)",
             f"BM_TextCipher{direction}/{size}", f"BM_Mcrypt{direction}/{size}", 1.5)
        line(f"  {size:4} bytes vs libmcrypt + hex",
             f"BM_TextCipher{direction}/{size}", f"BM_McryptHex{direction}/{size}")
    print(f"Text cipher {verb}, a new key each call (ours vs libmcrypt ECB, key set once):")
    for size in (64, 256, 2016):
        line(f"  {size:4} bytes vs libmcrypt (no hex)",
             f"BM_TextCipher{direction}NewKey/{size}", f"BM_Mcrypt{direction}/{size}")
if failed:
    print("goals not met: " + ", ".join(s.strip() for s in failed))
PY
