#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset) and runs each of them for a bounded time,
# starting from the seeds in fuzz/corpus/<target>. Fails when any target finds a crash, a leak,
# undefined behaviour, a broken expectation or an input that hangs.
#
# Environment:
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_TARGETS  the targets to run, separated by blanks (default: all; "idlc" is the interface
#                 compiler's random descriptions, tools/idlc/tests/test_random.py)
#
# What a run finds is kept in build/fuzz/findings/<target>-*; replay one with
#   build/fuzz/fuzz/fuzz_<target> build/fuzz/findings/<target>-crash-...
# The corpus a run grows stays in build/fuzz/corpus/<target> and is used again by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"frame handshake shm_ring dispatch marshallers"}
case "$seconds" in
  '' | *[!0-9]*) echo "fuzz: FUZZ_SECONDS must be a whole number of seconds" >&2; exit 2 ;;
esac

# The longest input worth trying, per target: a few frames, a handshake with many modules, a
# script of a few hundred ring operations, a few dozen requests, a message of a few dozen fields.
max_len() {
  case "$1" in
    frame | handshake | shm_ring) echo 4096 ;;
    dispatch) echo 2048 ;;
    *) echo 1024 ;;
  esac
}

scripts/install-deps.sh base fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

build=build/fuzz
mkdir -p "$build/findings" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in $targets; do
  [ "$target" = idlc ] && continue
  binary="$build/fuzz/fuzz_$target"
  if [ ! -x "$binary" ]; then
    echo "fuzz: no target '$target'" >&2
    exit 2
  fi
  corpus="$build/corpus/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus"
  echo "fuzz: $target for ${seconds}s"
  # -timeout: an input that keeps a decoder busy for seconds is a finding as well.
  if "$binary" -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10 \
      -rss_limit_mb=2048 -use_value_profile=1 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$target-" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $target passed (${runs:-?} inputs)"
  else
    failed+=("$target")
    echo "fuzz: $target FOUND SOMETHING; the end of $log:" >&2
    tail -n 40 "$log" >&2
  fi
done

# idlc is Python, which libFuzzer does not drive: its parser gets random descriptions instead,
# about a thousand a second, from a seed that the log names so that a finding can be repeated.
if [ -z "${FUZZ_TARGETS:-}" ] || [[ " $targets " == *" idlc "* ]]; then
  seed=${IDLC_FUZZ_SEED:-$RANDOM}
  echo "fuzz: idlc for $((seconds * 1000)) random descriptions (IDLC_FUZZ_SEED=$seed)"
  if IDLC_FUZZ_SEED=$seed IDLC_FUZZ_CASES=$((seconds * 1000)) \
      python3 -B tools/idlc/tests/test_random.py >"$build/logs/idlc.log" 2>&1; then
    echo "fuzz: idlc passed"
  else
    failed+=(idlc)
    echo "fuzz: idlc FOUND SOMETHING; the end of $build/logs/idlc.log:" >&2
    tail -n 40 "$build/logs/idlc.log" >&2
  fi
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in: ${failed[*]} (inputs in $build/findings)" >&2
  exit 1
fi
echo "fuzz: all targets passed"
