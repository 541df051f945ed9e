#!/usr/bin/env bash
# Builds the project and runs every test of the default preset.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base
cmake --workflow --preset default
