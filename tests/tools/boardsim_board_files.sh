#!/usr/bin/env bash
# Board files from the regression collection: each boots-*.json boots, each
# refused-*.json gets exactly one error line (the file, the JSON path, what
# was expected) and exit status 1 without running; files that cannot be read
# get a read error the same way. Never a crash or a hang.
#   boardsim_board_files.sh BOARDSIM BOARD_DIR
set -u
boardsim=$1
boards=$2
fail() { echo "FAIL: $*"; exit 1; }

refused() { # FILE [WHAT]: one error line naming FILE, status 1, nothing booted
  local file=$1 out err status
  err=$(timeout 60 "$boardsim" run "$file" 2>&1 >/dev/null)
  status=$?
  out=$(timeout 60 "$boardsim" run "$file" 2>/dev/null)
  [ $status -eq 1 ] || fail "$file: exit status $status, not 1: $err"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "$file: not one error line: $err"
  [[ $err == "boardsim: bad board file $file: at \$"*": expected "* ]] || fail "$file: unclear error: $err"
  [ -z "$out" ] || fail "$file: a refused board ran: $out"
  [ $# -lt 2 ] || [[ $err == *"$2"* ]] || fail "$file: the error does not say '$2': $err"
}

count=0
for board in "$boards"/boots-*.json; do
  out=$(timeout 60 "$boardsim" run "$board" 2>&1) || fail "$board: exit status $?: $out"
  grep -q 'ended:' <<<"$out" || fail "$board: no boot end in the log"
  count=$((count + 1))
done
for board in "$boards"/refused-*.json; do
  refused "$board"
  count=$((count + 1))
done
[ $count -gt 0 ] || fail "no board files in $boards"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
refused "$scratch" "Is a directory"
refused "$scratch/missing.json" "No such file or directory"
refused /dev/zero "at most 1048576 bytes"
head -c 1048577 /dev/zero | tr '\0' ' ' >"$scratch/large.json"
refused "$scratch/large.json" "at most 1048576 bytes"
echo "OK: $count board files"
