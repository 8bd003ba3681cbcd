#!/usr/bin/env bash
# Runs a fuzz target briefly and the same way every time:
#   smoke.sh FUZZER RUNS
# RUNS executions from seed 1 over a fresh empty directory (where the run puts
# what it finds; removed afterwards) and the target's fixed seed corpora,
# which it never writes. A finding (crash-*, timeout-*, slow-unit-*, ...) is
# kept in artifacts/ beside the fuzzer, inside the build directory.
set -euo pipefail
fuzzer=$1
runs=$2
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/fuzz/targets.sh"
target=$(basename "$fuzzer")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts=$(cd "$(dirname "$fuzzer")" && pwd)/artifacts
mkdir -p "$artifacts"
# shellcheck disable=SC2046
"$fuzzer" -seed=1 -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" $(fuzz_options "$target") "$scratch" $(fuzz_seeds "$target")
