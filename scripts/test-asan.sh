#!/usr/bin/env bash
# Builds the host code under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan) and runs every test there, and so every board file, both ways.
# About as long again as scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset asan >/dev/null
cmake --build build-asan --parallel "$(nproc)"
ctest --preset asan --parallel 2
