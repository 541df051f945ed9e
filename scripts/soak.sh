#!/usr/bin/env bash
# The soak run: builds the asan preset (or the tsan one) with the soak programs, then runs
# datetime-soak, which starts soak-server (under the address sanitizer with leak checking on, or
# under the thread sanitizer) and keeps client processes connecting, calling from several
# threads on one connection, closing a connection under its callers, disconnecting and being
# killed against it. Fails when the server lost or made up a call, kept a connection or a stub,
# grew in memory after the warm-up, leaked, or died, when a client hung or failed in a way the
# run did not mean it to, and when any process of the run wrote a sanitizer report (each
# process's standard error is kept in BUILD_DIR/soak-logs, a file a process, and the failure
# names the process).
# Usage: scripts/soak.sh [SECONDS]   (default 60)
# Environment: SOAK_PRESET (asan or tsan, default asan), SOAK_BUILD_DIR (default build/PRESET),
#              SOAK_CLIENTS (default 8),
#              SOAK_CALLERS (calling threads per client connection, default 4),
#              SOAK_CLOSE_PERCENT (share of client sessions that close their connection while
#              their callers are in calls, default 10),
#              SOAK_RSS_GROWTH_KB (default 16384), SOAK_RSS_PER_CONNECTION (bytes, default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]* | 0) echo "usage: scripts/soak.sh [SECONDS]" >&2; exit 2 ;;
esac
preset=${SOAK_PRESET:-asan}
case "$preset" in
  asan | tsan) ;;
  *) echo "scripts/soak.sh: SOAK_PRESET is asan or tsan, not $preset" >&2; exit 2 ;;
esac
build=${SOAK_BUILD_DIR:-build/$preset}

scripts/install-deps.sh base
cmake --preset "$preset" -B "$build" -DDATETIME_BUILD_SOAK=ON >/dev/null
cmake --build "$build" --target datetime-soak soak-server

# A small quarantine: freed memory that the sanitizer holds back would otherwise show up as
# growth of the server's resident memory for minutes, until its default 256 MiB are full. The
# same goes for each thread's own quarantine (1 MiB by default): the server's event-loop threads
# live as long as it does, so theirs fill up during the run instead of going with short-lived
# threads.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=8:thread_local_quarantine_size_kb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The standard error of the server and of each client goes to a file of its own there, which the
# driver reads for sanitizer reports and names the process of; one in the driver itself comes on
# this standard error, at its exit, and fails the run by the driver's exit code.
logs="$build/soak-logs"
rm -rf "$logs"
mkdir -p "$logs"
exec "$build/examples/soak/datetime-soak" --seconds "$seconds" \
  --clients "${SOAK_CLIENTS:-8}" --callers "${SOAK_CALLERS:-4}" \
  --close-percent "${SOAK_CLOSE_PERCENT:-10}" --rss-growth-kb "${SOAK_RSS_GROWTH_KB:-16384}" \
  --rss-per-connection-bytes "${SOAK_RSS_PER_CONNECTION:-1024}" --logs "$logs"
