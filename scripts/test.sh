#!/usr/bin/env bash
# Builds the project, runs every test of the default preset, and builds the API reference (any
# warning of Doxygen fails it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base
cmake --workflow --preset default
cmake --build --preset default --target api-reference
