#!/usr/bin/env bash
# Builds the project (installing what is missing) and runs the demo: a real server process and a
# real client process talking over the default local socket.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base
cmake --preset default >/dev/null
cmake --build --preset default --target datetime-demo datetime-server datetime-client
exec build/default/examples/datetime-demo "$@"
