#!/usr/bin/env bash
# boardsim compare on the command line, with the PEI module that ships and
# one built with a longer BMC retry stall (tests/compare/CMakeLists.txt):
# exit codes, the three forms of the report, a bad image and a bad board.
#   boardsim_compare.sh BOARDSIM BUILD_DIR BOARDS
set -u
boardsim=$1
build=$2
boards=$3
fail() { echo "FAIL: $*"; exit 1; }
run() { out=$("$boardsim" compare "$@" 2>&1); rc=$?; }
expect_rc() { [ "$rc" -eq "$1" ] || fail "boardsim compare ${*:2}: exit $rc, expected $1: $out"; }
has() { grep -qF -- "$1" <<<"$out" || fail "no \"$1\" in: $out"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

two=("$boards/straps-board8.json" "$boards/default.json")
shipped=(--base-pei-image "$build/BoardConfigPei.te" --base-dxe-image "$build/BoardConfigDxe.efi")

# The same images both ways: every board the same, exit 0.
run "${two[@]}" "${shipped[@]}" --pei-image "$build/BoardConfigPei.te"; expect_rc 0 the same images
has "same    $boards/straps-board8.json"
has "2 boards: 2 same, 0 changed"

# The longer stall: board 8 (whose BMC is busy twice) changes, the default board does not; exit 3.
edited=(--pei-image "$build/BoardConfigPeiEdited.te")
run "${two[@]}" "${shipped[@]}" "${edited[@]}" --diff-lines 5; expect_rc 3 the edited module
has "CHANGED $boards/straps-board8.json"
has "same    $boards/default.json"
has "new:   150.000 ms  stall 150000 us"
has "in DetectBoardStraps (pei/DetectBoardStraps.cpp:"
has "more lines of the diff"
has "BoardConfigPeiEdited.te (file): "
has "2 boards: 1 same, 1 changed"
shown=$(awk '/log diff:/ { on = 1; next } /instructions executed:|more lines of the diff/ { on = 0 } on' <<<"$out" | wc -l)
[ "$shown" -eq 5 ] || fail "--diff-lines 5 shows $shown lines of diff: $out"

run "${two[@]}" "${shipped[@]}" "${edited[@]}" --markdown; expect_rc 3 --markdown
has "| \`$boards/straps-board8.json\` | **changed** | line "
has "<details><summary>The same with both builds: 1 board</summary>"
has "- \`$boards/default.json\`"
grep -qF "| \`$boards/default.json\`" <<<"$out" && fail "the board that stayed the same is in the table of changes: $out"
has '```diff'
has "### Image size (bytes)"

"$boardsim" compare "${two[@]}" "${shipped[@]}" "${edited[@]}" --json >"$work/report.json"
[ $? -eq 3 ] || fail "--json: not exit 3"
python3 - "$work/report.json" <<'PY' || fail "the JSON report: $(cat "$work/report.json")"
import json, sys
r = json.load(open(sys.argv[1]))
assert (r["same"], r["changed"], r["bad"]) == (1, 1, 0), r
board = next(b for b in r["boards"] if b["result"] == "changed")
assert board["where"]["new"]["function"] == "DetectBoardStraps", board["where"]
assert board["where"]["new"]["instruction"].startswith("call"), board["where"]
assert board["firstDifference"]["new"].endswith("stall 150000 us"), board["firstDifference"]
PY

# A bad image, a missing board, no base: errors, not reports.
run "${two[@]}" --base-pei-image "$boards/default.json"; expect_rc 1 a bad base image
has "boardsim: bad image $boards/default.json"
run "$boards/no-such-board.json" "${shipped[@]}"; expect_rc 1 a missing board
has "BAD     $boards/no-such-board.json"
run "${two[@]}"; expect_rc 2 no base build
has "give the base build"
run "${two[@]}" "${shipped[@]}" --markdown --json; expect_rc 2 --markdown with --json
echo "compare: checked"
