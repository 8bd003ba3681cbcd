#!/usr/bin/env bash
# A long fuzzing campaign of one target, in one process:
#   scripts/fuzz.sh TARGET MINUTES
# TARGET is one of FuzzBoardBoot, FuzzBoardDescription, FuzzFormat, FuzzVpd,
# FuzzHobList, FuzzFirmwareFiles, FuzzImageLoader, FuzzImageBoot, FuzzPciImport,
# FuzzBothWays. The campaign keeps what it finds in build/fuzz-campaign/TARGET
# (read again by the next campaign, never by the tests) and starts from the
# target's seed corpora. A finding is written to build/fuzz-campaign/ as
# crash-*, timeout-* or oom-*: turn it into a regression case (a board file
# under tests/boards/ or a table row in a test).
set -euo pipefail
if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh TARGET MINUTES" >&2
  exit 2
fi
target=$1
minutes=$2
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/fuzz/targets.sh"
options=$(fuzz_options "$target")
cd "$repo"
scripts/setup.sh
cmake --build build --target "$target"
campaign=build/fuzz-campaign
mkdir -p "$campaign/$target"
# shellcheck disable=SC2046,SC2086
exec build/fuzz/"$target" -max_total_time=$((minutes * 60)) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$campaign/" $options "$campaign/$target" $(fuzz_seeds "$target")
