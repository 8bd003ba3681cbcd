#!/usr/bin/env bash
# The timelines of boards, read back by an independent reader of Chrome
# trace-event JSON (@tracerbench/trace-model, installed by scripts/setup.sh)
# and checked against the JSON trace of the same run: with the firmware
# compiled in (virtual time) and on the images (the instruction clock, every
# call a slice, checked against the same run's profile).
# usage: check_timeline.sh BOARDSIM WORKDIR BOARD...
set -u
boardsim=$1
work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
[ -d "$here/node_modules/@tracerbench/trace-model" ] || fail "the trace-event reader is not installed: run scripts/setup.sh"
mkdir -p "$work"
for board in "$@"; do
  name=$(basename "$board" .json)
  echo "$name:"
  "$boardsim" run "$board" --timeline "$work/$name-host.json" >/dev/null
  [ -s "$work/$name-host.json" ] || fail "no timeline written for $board"
  "$boardsim" run "$board" --json --verbose >"$work/$name-host-trace.json"
  node "$here/read_timeline.js" "$work/$name-host.json" "$work/$name-host-trace.json" || exit 1
  "$boardsim" run "$board" --image --profile --json --verbose --timeline "$work/$name-image.json" >"$work/$name-image-trace.json"
  node "$here/read_timeline.js" "$work/$name-image.json" "$work/$name-image-trace.json" || exit 1
  # The same run on the images gives the same bytes.
  "$boardsim" run "$board" --image --timeline "$work/$name-again.json" >/dev/null
  cmp -s "$work/$name-image.json" "$work/$name-again.json" || fail "two runs of $board on the images give different timelines"
  echo "  $(stat -c %s "$work/$name-image.json") bytes on the images"
done
