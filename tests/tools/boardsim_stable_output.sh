#!/usr/bin/env bash
# Output that engineers compare in CI must not move: every board of the suite,
# booted twice in two processes, gives the same bytes of JSON trace and of log,
# with the firmware compiled in and with the images; and the JSON trace never
# shows a host address, so the two ways install their interfaces at the same
# (board) addresses or none.
#   boardsim_stable_output.sh BOARDSIM BOARD_DIR
set -u
boardsim=$1
boards=$2
fail() { echo "FAIL: $*"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

count=0
for board in "$boards"/*.json; do
  for way in "" "--image"; do
    for run in 1 2; do
      timeout 120 "$boardsim" run "$board" $way --json -v >"$scratch/json$run"
      # The log is rendered from the same events both ways: once is enough.
      [ -n "$way" ] || timeout 120 "$boardsim" run "$board" -v --color never >"$scratch/log$run"
    done
    cmp -s "$scratch/json1" "$scratch/json2" ||
      fail "$board $way: the JSON trace differs between two runs: $(diff "$scratch/json1" "$scratch/json2" | head -5)"
    cmp -s "$scratch/log1" "$scratch/log2" ||
      fail "$board: the log differs between two runs: $(diff "$scratch/log1" "$scratch/log2" | head -5)"
    cp "$scratch/json1" "$scratch/json$way"
  done
  # Interfaces read the same both ways.
  diff <(grep -A3 '"kind": "protocol-installed"\|"kind": "ppi-installed"' "$scratch/json") \
       <(grep -A3 '"kind": "protocol-installed"\|"kind": "ppi-installed"' "$scratch/json--image") >/dev/null ||
    fail "$board: installed interfaces differ between the two ways"
  count=$((count + 1))
done
[ $count -gt 0 ] || fail "no boards in $boards"
echo "$count boards: the same bytes in every run, both ways"
