#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy on every C++ source of the project that a build
# compiles: the libraries (with the sources generated from their descriptions), their tests, the
# programs, the benchmarks and the fuzz targets. The compile commands come from the tidy preset,
# which is configured (not built) with clang, so that clang-tidy reads the flags clang would
# get. Any finding fails the run.
# Usage: scripts/tidy.sh [REGEX...]   (only the sources whose path matches one of the regexes)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base clang bench tidy
cmake --preset tidy >/dev/null
# The sources idlc writes from the modules' descriptions are checked like the others: they are
# made first (and only they: the preset builds nothing else).
cmake --build build/tidy --target generate_interfaces >/dev/null

log=build/tidy/clang-tidy.log
status=0
# run-clang-tidy colours its output whatever it writes to; the log and a CI console get plain text.
run-clang-tidy -p build/tidy -j "$(nproc)" -quiet "$@" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' >"$log" ||
  status=$?

# Each finding in a header is reported once for every source that includes it: list it once.
findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$log" | sed "s|^$PWD/||" | sort -u || true)
if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
  if [ -n "$findings" ]; then
    echo "$findings"
    echo "tidy: $(echo "$findings" | wc -l) findings (the full output is in $log)" >&2
  else
    echo "tidy: clang-tidy failed without a finding (the full output is in $log):" >&2
    grep -E 'error' "$log" >&2 || true
  fi
  exit 1
fi
if [ $# -eq 0 ]; then
  echo "tidy: no findings in $(grep -c '"file"' build/tidy/compile_commands.json) sources"
else
  echo "tidy: no findings in the sources matching $*"
fi
