#!/usr/bin/env bash
# The CLI boots the default board and every shipped board file, and turns a
# bad board file into one clear error without running anything.
set -u
boardsim=$1
boards=$2
fail() { echo "FAIL: $*"; exit 1; }

out=$("$boardsim") || fail "the default board does not boot"
grep -q '=== Boot 1 ===' <<<"$out" || fail "no boot log for the default board"
grep -q 'ended:' <<<"$out" || fail "the default board's boot has no end"

for board in "$boards"/*.json; do
  out=$("$boardsim" run "$board" 2>&1) || fail "$board: boardsim exited with an error: $out"
  grep -q 'ended:' <<<"$out" || fail "$board: no boot end in the log"
  json=$("$boardsim" run "$board" --json) || fail "$board: --json failed"
  { [ "${json:0:1}" = "{" ] && grep -q '"boots": \[' <<<"$json" && grep -q '"kind": "note"' <<<"$json"; } ||
    fail "$board: --json is not a trace"
done

bad=$(mktemp)
trap 'rm -f "$bad"' EXIT
echo '{"tokens": {"PcdBoardId": "twelve"}}' >"$bad"
err=$("$boardsim" run "$bad" 2>&1) && fail "a bad board file was accepted"
grep -q "$bad: at \$.tokens.PcdBoardId: expected an unsigned number" <<<"$err" || fail "unclear error: $err"
grep -q 'Boot 1' <<<"$err" && fail "a bad board file ran"
echo "OK"
