#!/usr/bin/env bash
# Builds everything (images, tools, tests, benchmarks, fuzz targets) and runs
# every test, the fuzz targets' short runs under ASan and UBSan among them.
# The whole suite again under the sanitizers takes longer:
# scripts/test-asan.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# One compile per core: ninja's default of more jobs than cores made the large sources
# compete for the caches, and the build took longer.
cmake --build build --parallel "$(nproc)"
ctest --preset default --parallel 2
