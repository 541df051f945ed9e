#!/usr/bin/env bash
# Cross-builds the 32-bit Windows DLLs and programs with MinGW-w64 and runs every test under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base win32
cmake --workflow --preset win32
