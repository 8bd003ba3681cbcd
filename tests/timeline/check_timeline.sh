#!/usr/bin/env bash
# The timeline of a board, read back by an independent reader of Chrome
# trace-event JSON (@tracerbench/trace-model, installed by scripts/setup.sh)
# and checked against the JSON trace of the same run.
set -u
boardsim=$1
board=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
[ -d "$here/node_modules/@tracerbench/trace-model" ] || fail "the trace-event reader is not installed: run scripts/setup.sh"
mkdir -p "$work"
"$boardsim" run "$board" --timeline "$work/timeline.json" >/dev/null
[ -s "$work/timeline.json" ] || fail "no timeline written"
"$boardsim" run "$board" --json --verbose >"$work/trace.json"
node "$here/read_timeline.js" "$work/timeline.json" "$work/trace.json" || exit 1
# The same run on the images gives the same bytes (the host build's trace
# holds host addresses of the firmware's own records, as its JSON trace does).
"$boardsim" run "$board" --image --timeline "$work/image.json" >/dev/null
"$boardsim" run "$board" --image --timeline "$work/again.json" >/dev/null
cmp -s "$work/image.json" "$work/again.json" || fail "two runs of $board on the images give different timelines"
