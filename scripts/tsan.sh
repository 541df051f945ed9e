#!/usr/bin/env bash
# Builds the project under the thread sanitizer (the tsan preset) and runs the tests of
# concurrent use: those with the CTest label "concurrency" (cmake/ProjectTesting.cmake says which
# labels there are). A test program that runs several threads at once carries that label, or it
# is not run here.
# Usage: scripts/tsan.sh [--all]   (--all: every test under the thread sanitizer)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base
case "${1:-}" in
  --all) cmake --workflow --preset tsan ;;
  '') cmake --workflow --preset tsan-concurrency ;;
  *) echo "usage: scripts/tsan.sh [--all]" >&2; exit 2 ;;
esac
