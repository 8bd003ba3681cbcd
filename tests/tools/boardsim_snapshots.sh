#!/usr/bin/env bash
# check --snapshots and --update-snapshots on a copy of two boards and their
# snapshots: an edited snapshot fails both ways with its first differing line
# and event, a missing one fails, the update writes the log back as it was.
#   boardsim_snapshots.sh BOARDSIM BOARDS
set -u
boardsim=$1
boards=$2
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() { out=$("$boardsim" "$@" 2>&1); rc=$?; }
expect_rc() { [ "$rc" -eq "$1" ] || fail "boardsim ${*:2}: exit $rc, expected $1: $out"; }
has() { grep -qF -- "$1" <<<"$out" || fail "no \"$1\" in: $out"; }

mkdir -p "$work/boards/snapshots"
for board in straps-board8 default; do
  cp "$boards/$board.json" "$work/boards/"
  cp "$boards/snapshots/$board.log" "$work/boards/snapshots/"
done
stored="$work/boards/snapshots/straps-board8.log"
cp "$stored" "$work/kept.log"

for way in "" --image; do
  run check --snapshots $way "$work/boards"; expect_rc 0 check --snapshots $way
  has "2 passed, 0 failed"

  # One stall of the snapshot edited: board 8 fails at that line, the other passes.
  line=$(grep -n 'stall 100000 us' "$stored" | head -1 | cut -d: -f1)
  [ -n "$line" ] || fail "board 8's snapshot has no BMC retry stall"
  sed -i "${line}s/stall 100000 us/stall 100001 us/" "$stored"
  run check --snapshots $way "$work/boards"; expect_rc 3 check --snapshots $way with an edited snapshot
  has "FAIL $work/boards/straps-board8.json"
  has "snapshot $stored, line $line (event "
  has "stall 100001 us"
  has "seen     $(sed -n "${line}p" "$work/kept.log")"
  has "PASS $work/boards/default.json"
  has "1 passed, 1 failed"

  # The update writes the log back, byte for byte, and says so.
  run check --update-snapshots $way "$work/boards"; expect_rc 0 check --update-snapshots $way
  has "straps-board8.json (snapshot updated)"
  cmp -s "$stored" "$work/kept.log" || fail "--update-snapshots $way did not write the log as it was"
done

# A board without a snapshot is reported, not passed.
rm "$work/boards/snapshots/default.log"
run check --snapshots "$work/boards"; expect_rc 3 check --snapshots without a snapshot
has "no snapshot (check --update-snapshots writes it)"
run check --update-snapshots "$work/boards/default.json"; expect_rc 0 check --update-snapshots
has "default.json (snapshot written)"
cmp -s "$work/boards/snapshots/default.log" "$boards/snapshots/default.log" || fail "the written snapshot differs"

# A snapshot whose board is gone fails, so that a renamed board leaves none behind.
cp "$work/kept.log" "$work/boards/snapshots/gone.log"
run check --snapshots "$work/boards"; expect_rc 3 check --snapshots with a stray snapshot
has "FAIL $work/boards/snapshots/gone.log (a snapshot without a board)"
has "expected the board file $work/boards/gone.json"
rm "$work/boards/snapshots/gone.log"

# A board read from standard input has no place for a snapshot.
run check --snapshots - <"$boards/default.json"; expect_rc 3 check --snapshots -
has "a board read from standard input"
# The two flags exclude each other.
run check --snapshots --update-snapshots "$work/boards"; expect_rc 2 check --snapshots --update-snapshots
echo "snapshots: checked both ways"
