#!/usr/bin/env bash
# Builds everything, tests included, with clang and its thread-safety analysis, warnings as
# errors (the thread-safety preset), and runs the tests of that build. Code that touches a
# member without the lock its annotation names, or calls a function without the lock it requires,
# fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base clang
cmake --workflow --preset thread-safety
