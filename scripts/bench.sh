#!/usr/bin/env bash
# Builds the benchmarks (installing what is missing), runs them all and prints one table: every
# figure next to a baseline measured in the same run, so the ratios hold on a noisy machine.
# Writes bench/results/table.md, bench/results/latency.png (the latency distributions) and
# bench/results/concurrency.png (throughput against callers on one connection and against busy
# connections); the raw output (Google Benchmark JSON, latency samples, the data of the pictures,
# logs) stays in build/bench/bench-output. About five minutes after the build, 10 s of which hold
# a shared-memory connection idle.
#
# Extra arguments go to bench-calls, e.g. --calls 5000 --rounds 2 for a quick look; a picture
# whose data a part left out (--only) is not drawn. A missed goal is a row's verdict: the script
# fails only when a program does.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh base bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target bench >/dev/null

bin=build/bench/bench
raw=build/bench/bench-output
results=bench/results
rm -rf "$raw"
mkdir -p "$raw" "$results"

echo "bench: value type and codec..." >&2
# Repetitions in random order, so that no benchmark always runs first (the first one in a process
# runs noticeably slower here); the summary takes the median of each.
timeout 120 "$bin/bench-values" --benchmark_repetitions=9 --benchmark_min_time=0.05 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$raw/values.json" --benchmark_out_format=json \
  --rows="$raw/values.md" >"$raw/values.log"

echo "bench: calls, throughput and allocations..." >&2
timeout 900 "$bin/bench-calls" --out "$raw" --rows "$raw/calls.md" "$@" >"$raw/calls.log"

echo "bench: the floor of a shared-memory link..." >&2
timeout 120 "$bin/bench-shm" --rows "$raw/shm.md" >"$raw/shm.log"

echo "bench: calls of a module made by idlc, and idlc itself..." >&2
timeout 300 "$bin/bench-idl-calls" --rows "$raw/idl.md" >"$raw/idl.log"
python3 -B bench/idlcbench.py >>"$raw/idl.md"

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
{
  echo "Measured $(date -u +%Y-%m-%d) on $(nproc) CPUs ($cpu), Linux $(uname -r); release build."
  echo
  echo "| Measure | This | Baseline (same run) | Ratio | Goal | |"
  echo "|---|---|---|---|---|---|"
  cat "$raw/values.md" "$raw/calls.md" "$raw/shm.md" "$raw/idl.md"
} >"$results/table.md"

# Each picture only when bench-calls ran the parts that write its data.
plot() {
  local script=$1 picture=$2
  shift 2
  for file in "$@"; do
    if [[ ! -f "$raw/$file" ]]; then
      echo "bench: no $file (a part left out), so no $picture" >&2
      return 0
    fi
  done
  gnuplot -e "data='$raw'; out='$results/$picture'" "bench/$script"
  pictures+=("$results/$picture")
}
pictures=()
plot latency.gp latency.png latency-unix-raw.dat latency-unix-vorq.dat latency-shm-bare.dat \
  latency-shm-vorq.dat
plot concurrency.gp concurrency.png callers.dat scan.dat

cat "$results/table.md"
echo >&2
echo "bench: wrote $results/table.md ${pictures[*]} (raw output in $raw)" >&2
