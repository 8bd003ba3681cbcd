#!/usr/bin/env bash
# Builds everything (images, tools, tests, benchmarks) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --build build
ctest --preset default --parallel 2
