#!/usr/bin/env bash
# A long fuzzing campaign of one target, on several cores:
#   scripts/fuzz.sh TARGET MINUTES [WORKERS]
# TARGET is one of FuzzBoardBoot, FuzzBoardDescription, FuzzFormat, FuzzVpd,
# FuzzHobList, FuzzFirmwareFiles, FuzzImageLoader, FuzzImageBoot, FuzzPciImport,
# FuzzBothWays, FuzzGdbPacket. WORKERS fuzzing processes (default: one per
# core) run side by side (libFuzzer's fork mode) from the campaign corpus and
# the target's seed corpora; what they find is then merged into the campaign
# corpus, build/fuzz-campaign/TARGET, keeping only the inputs that add
# coverage (-merge=1). The next campaign reads it again; the tests never do.
# A finding is written to build/fuzz-campaign/ as crash-*, timeout-* or oom-*:
# turn it into a regression case (a board file under tests/boards/ or a table
# row in a test).
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ] || ! [[ $2 =~ ^[1-9][0-9]*$ ]] || ! [[ ${3:-1} =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh TARGET MINUTES [WORKERS]" >&2
  exit 2
fi
target=$1
minutes=$2
workers=${3:-$(nproc)}
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/fuzz/targets.sh"
options=$(fuzz_options "$target")
cd "$repo"
scripts/setup.sh
cmake --build build --target "$target"
campaign=build/fuzz-campaign
mkdir -p "$campaign/$target"
found=$(mktemp -d "$campaign/$target.found.XXXXXX")
trap 'rm -rf "$found"' EXIT
fuzzer=build/fuzz/$target
limits=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$campaign/")

# The workers write each input that reaches new code into $found.
status=0
# shellcheck disable=SC2046,SC2086
"$fuzzer" -fork="$workers" -max_total_time=$((minutes * 60)) "${limits[@]}" -print_final_stats=1 $options \
  "$found" "$campaign/$target" $(fuzz_seeds "$target") || status=$?

# Keep what adds coverage to the campaign corpus, also after a finding.
before=$(find "$campaign/$target" -type f | wc -l)
# shellcheck disable=SC2086
"$fuzzer" -merge=1 "${limits[@]}" $options "$campaign/$target" "$found" 2>"$campaign/$target.merge.log" || {
  echo "fuzz.sh: merging into $campaign/$target failed; see $campaign/$target.merge.log" >&2
  exit 1
}
after=$(find "$campaign/$target" -type f | wc -l)
echo "fuzz.sh: $workers workers found $(find "$found" -type f | wc -l) inputs; the campaign corpus went from $before to $after"
exit $status
