#!/usr/bin/env bash
# Builds everything (images, tools, tests, benchmarks, fuzz targets) and runs
# every test; then builds the host code again under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan) and runs every test, and so every
# board file, there too.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --build build
ctest --preset default --parallel 2
cmake --preset asan >/dev/null
cmake --build build-asan
ctest --preset asan --parallel 2
