#!/usr/bin/env bash
# The CLI: the boot log and its exit codes, check, diff and list, bad board
# files and bad command lines.
set -u
boardsim=$1
boards=$2
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs boardsim, keeping its output in $out and its exit code in $rc.
run() { out=$("$boardsim" "$@" 2>&1); rc=$?; }
expect_rc() { [ "$rc" -eq "$1" ] || fail "boardsim ${*:2}: exit $rc, expected $1: $out"; }

# ---- The default board: a log with phase headings and a summary per boot.
run; expect_rc 0
for text in '=== Boot 1 ===' '== PEI ==' '== DXE start-up ==' '== platform and consumers ==' \
  '--- boot 1 ended: completed' '    tokens written: 4 = 0xD' '    Setup items hidden: 1837' '    MAC list A (device 1)'; do
  grep -qF -- "$text" <<<"$out" || fail "the default board's log has no \"$text\""
done
grep -q $'\033' <<<"$out" && fail "colour in a pipe"
run --color always; grep -q $'\033\\[1;34m== PEI ==' <<<"$out" || fail "--color always gives no coloured heading"
# On a terminal (script gives one) the log is coloured, unless NO_COLOR is set.
tty=$(script -qec "$boardsim" /dev/null </dev/null)
grep -q $'\033\\[1;34m== PEI ==' <<<"$tty" || fail "no colour on a terminal"
tty=$(NO_COLOR=1 script -qec "$boardsim" /dev/null </dev/null)
grep -q $'\033' <<<"$tty" && fail "colour on a terminal with NO_COLOR set"

# ---- Every shipped board boots; its exit code says how the last boot ended.
for board in "$boards"/*.json; do
  run run "$board"
  last=$(grep -- '--- boot [0-9]* ended:' <<<"$out" | tail -1)
  case "$last" in
  *"ended: completed"*) expect_rc 0 "$board" ;;
  *"ended: halted"*) expect_rc 4 "$board" ;;
  *"ended: reset"*) expect_rc 5 "$board" ;;
  *) fail "$board: no boot end in the log: $out" ;;
  esac
done
# The JSON trace of a board that completes, one that halts and one that resets: same exit codes.
for board in default.json s3-no-agent.json straps-board14.json; do
  run run "$boards/$board"; log_rc=$rc
  json=$("$boardsim" run "$boards/$board" --json)
  [ $? -eq "$log_rc" ] || fail "$board: --json exits otherwise than the log"
  { [ "${json:0:1}" = "{" ] && grep -q '"schema": 1' <<<"$json" && grep -q '"kind": "phase"' <<<"$json"; } ||
    fail "$board: --json is not a trace"
done
run run "$boards/s3-no-agent.json"; expect_rc 4 "halted board"
sed 's/"maxBoots": 6/"maxBoots": 2/' "$boards/board12-silent-nic.json" >"$work/two-resets.json"
run run "$work/two-resets.json"; expect_rc 5 "a board whose boots all reset"
grep -q 'Stopped after 2 boots that all ended in a reset' <<<"$out" || fail "no word of maxBoots: $out"

# ---- Bad board files and bad command lines.
echo '{"tokens": {"PcdBoardId": "twelve"}}' >"$work/bad.json"
run run "$work/bad.json"; expect_rc 1 "bad file"
grep -q "$work/bad.json: at \$.tokens.PcdBoardId: expected an unsigned number" <<<"$out" || fail "unclear error: $out"
grep -q 'Boot 1' <<<"$out" && fail "a bad board file ran"
run run "$work/missing.json"; expect_rc 1 "missing file"
echo '{"maxBoots": 0}' >"$work/no-boots.json"
run run "$work/no-boots.json"; expect_rc 1 "a board that boots nothing"
grep -q 'at \$.maxBoots: expected at least one boot' <<<"$out" || fail "maxBoots 0: $out"
for args in "--bogus" "run" "frobnicate" "diff $boards/default.json" "run --color sometimes $boards/default.json"; do
  run $args; expect_rc 2 "$args"
done
# An option that means something only with another is refused without it.
for args in "run --gdb-cpu pei $boards/default.json" "--gdb-cpu dxe" "check --gdb-cpu pei $boards/default.json" \
  "run --profile $boards/default.json" "--coverage $work/c.info"; do
  run $args; expect_rc 2 "$args"
  grep -q "add --" <<<"$out" || fail "$args: the refusal does not say what to add: $out"
done
# The PEI processor of a board that runs no PEI module is refused before the
# stub waits for a client (a hang here ends in timeout's 124, not 2).
echo '{"name": "dxe-only"}' >"$work/dxe-only.json"
echo '{"name": "no-module", "pei": {"sequence": ["pcdPpi", "stallPpi"]}}' >"$work/no-module.json"
for row in "run $work/dxe-only.json|it has no pei section" "check $work/dxe-only.json|it has no pei section" \
  "run $work/no-module.json|its pei sequence does not dispatch BoardConfigPei"; do
  args=${row%%|*}
  out=$(timeout 20 "$boardsim" $args --gdb 0 --gdb-cpu pei 2>&1); rc=$?
  expect_rc 2 "$args --gdb 0 --gdb-cpu pei"
  grep -qF "runs no PEI module (${row#*|}" <<<"$out" || fail "$args --gdb-cpu pei: the refusal names no reason: $out"
  grep -q 'waiting for a debugger' <<<"$out" && fail "$args --gdb-cpu pei: the stub waited: $out"
done
# Each command's --help lists the exit codes it can end with, and only those.
for sub in "" run check diff list default-board import-pci; do
  run $sub --help; expect_rc 0 "$sub --help"
  grep -q '^Exit codes:' <<<"$out" || fail "$sub --help does not list the exit codes"
  case "$sub" in
  "" | run) grep -q '5  every boot ended in a reset' <<<"$out" || fail "$sub --help lacks the boot codes" ;;
  *) grep -q '5  every boot ended in a reset' <<<"$out" && fail "$sub --help lists the boot codes: $out" ;;
  esac
done
run check --help; grep -q '3  an expectation failed' <<<"$out" || fail "check --help: $out"
run default-board; expect_rc 0; grep -q '"name": "default"' <<<"$out" || fail "default-board: $out"

# ---- check: a false expectation names what was expected and what was seen.
cat >"$work/wrong.json" <<'EOF'
{ "name": "wrong", "pei": {"straps": {"a": "0x0B", "b": "0x2E"}},
  "expect": {"end": "completed", "tokens": {"PcdBoardId": 12}, "absent": ["PEI core dispatches"]} }
EOF
run check "$work/wrong.json"; expect_rc 3 "check of a false expectation"
grep -q "^FAIL $work/wrong.json" <<<"$out" || fail "check names no failing board: $out"
grep -A2 'boot 1: tokens.PcdBoardId' <<<"$out" | tr -s ' ' | grep -q 'expected 0xC' || fail "no expected value: $out"
grep -A2 'boot 1: tokens.PcdBoardId' <<<"$out" | tr -s ' ' | grep -q 'seen 0xD' || fail "no seen value: $out"
grep -q 'boot 1: absent' <<<"$out" || fail "the second failure is not reported: $out"
[ "$(tail -1 <<<"$out")" = "0 passed, 1 failed" ] || fail "check's last line: $out"

# A bad file among good ones is reported and counted; the others are checked.
mkdir "$work/mixed"
cp "$boards/s3-close.json" "$work/mixed/a.json"
cp "$work/bad.json" "$work/mixed/b.json"
echo '{"name": "plain"}' >"$work/mixed/c.json"
run check "$work/mixed"; expect_rc 1 "check with a bad file"
grep -q "^BAD  $work/mixed/b.json" <<<"$out" || fail "the bad file is not reported: $out"
grep -A1 "^BAD" <<<"$out" | grep -q 'at \$.tokens.PcdBoardId: expected' || fail "the bad file's error: $out"
grep -q "^PASS $work/mixed/c.json (no expectations: the boot completed)" <<<"$out" || fail "c.json: $out"
[ "$(tail -1 <<<"$out")" = "2 passed, 0 failed, 1 bad" ] || fail "check's count with a bad file: $out"
mkdir "$work/empty"
run check "$work/empty"; expect_rc 1 "check of an empty directory"

# ---- diff: the same board twice is the same; a delay shows in the time column.
run diff "$boards/default.json" "$boards/default.json"; expect_rc 0 "diff of a board with itself"
[ -z "$out" ] || fail "diff of a board with itself printed: $out"
echo '{"name": "t", "platform": ["installSmmReadyToLock", "signalEndOfDxe"]}' >"$work/quick.json"
echo '{"name": "t", "platform": ["installSmmReadyToLock", {"action": "wait", "us": 1500}, "signalEndOfDxe"]}' \
  >"$work/slow.json"
run diff "$work/quick.json" "$work/slow.json"; expect_rc 3 "diff of two boards"
[ "$(head -2 <<<"$out")" = "--- $work/quick.json
+++ $work/slow.json" ] || fail "diff has no file lines: $out"
grep -q '^@@ -[0-9]*,[0-9]* +[0-9]*,[0-9]* @@$' <<<"$out" || fail "diff has no hunk: $out"
grep -q '^-   0.000 ms  event group EndOfDxe signalled' <<<"$out" || fail "diff misses the old time: $out"
grep -q '^+   1.500 ms  event group EndOfDxe signalled' <<<"$out" || fail "diff misses the new time: $out"
grep -q '^+.*platform: let virtual time pass' <<<"$out" || grep -q '^+.*wait' <<<"$out" || fail "no added step: $out"
run diff "$work/quick.json" "$work/bad.json"; expect_rc 1 "diff with a bad file"
# Without the time column only the added step is left.
run diff --ignore-time "$work/quick.json" "$work/slow.json"; expect_rc 3 "diff --ignore-time of two boards"
[ "$(grep -c '^[-+][^-+]' <<<"$out")" -eq 1 ] || fail "diff --ignore-time shows more than the added step: $out"
grep -q '^+platform: ' <<<"$out" || fail "diff --ignore-time misses the added step: $out"
grep -q ' ms ' <<<"$out" && fail "diff --ignore-time shows times: $out"

# ---- The quiet log: the text of each channel, not the bytes that made it;
# --verbose keeps every byte, and -vv every access of a polling run.
run run "$boards/debug-output.json" --color never; quiet=$out
run run "$boards/debug-output.json" --color never -v; verbose=$out
[ "$(wc -l <<<"$quiet")" -le 83 ] || fail "the debug-output log is longer than a third of its 250 lines: $quiet"
grep -q '^   0.000 ms  \[serial 0x3F8\] QelS3LibPrivateData allocation$' <<<"$quiet" ||
  fail "the quiet log does not end a serial line like the others: $quiet"
grep -q 'out port 0x03F8\|post code 0x51 ' <<<"$quiet" && fail "the quiet log shows the bytes of a text: $quiet"
for line in '[serial 0x3F8] QelS3LibPrivateData allocation\r\r\n' '[serial 0x3F8] QelS3LibPrivateData allocation\r\n' \
  'out port 0x03F8 (8-bit) <- 0x51' 'post code 0x51 on port 0x80' 'in  port 0x03FD (8-bit) = 0x'; do
  grep -qF "$line" <<<"$verbose" || fail "--verbose lost '$line'"
done
while IFS= read -r line; do
  grep -qxF -e "$line" <<<"$verbose" || fail "a quiet line that --verbose does not show: $line"
done < <(grep -v '\[' <<<"$quiet")
run run "$boards/limits-legacy-serial-timeout.json" --color never -v
grep -q 'in  port 0x03FD (8-bit) = 0x20 (x65535)$' <<<"$out" || fail "no run of 65535 reads: $out"
runs=$(grep -o '(x[0-9]*)$' <<<"$out" | tr -dc '0-9\n' | awk '{ s += $1 - 1 } END { print s }')
lines=$(wc -l <<<"$out")
run run "$boards/limits-legacy-serial-timeout.json" --color never -vv
[ "$(wc -l <<<"$out")" -eq $((lines + runs)) ] || fail "-vv does not list each access of the runs"
grep -q '(x' <<<"$out" && fail "-vv still shows counts"
# A long boot keeps the time column aligned.
echo '{"platform": [{"action": "wait", "us": 123456789}, "signalEndOfDxe"]}' >"$work/long.json"
run run "$work/long.json" --color never
[ "$(grep -E '^ +[0-9]+\.[0-9]{3} ms  ' <<<"$out" | awk '{ print index($0, " ms  ") }' | sort -u | wc -l)" -eq 1 ] ||
  fail "the time column is not aligned: $out"
grep -q '^     0.000 ms  ' <<<"$out" || fail "the time column does not widen: $out"

# ---- The images: the same log as the firmware compiled in, and bad image files.
# (The log shows the PEI descriptor's pool as the module sizes it: 12 bytes
# in the IA-32 image, 24 in 64-bit host code.)
run --image; expect_rc 0 "--image"
pool=' bytes of boot services data'
[ "$(grep -v "$pool" <<<"$out")" = "$("$boardsim" 2>&1 | grep -v "$pool")" ] ||
  fail "the images' log differs from the host build's: $out"
run diff "$boards/default.json" --image; expect_rc 0 "diff of the two ways"
[ -z "$out" ] || fail "diff of the two ways printed: $out"
echo '{"platform": [{"action": "wait", "us": 7}]}' >"$work/wait.json"
run diff "$work/wait.json" "$boards/default.json" --image; expect_rc 3 "diff of two boards with the images"
printf 'MZ' >"$work/short.efi"
run run "$boards/default.json" --dxe-image "$work/short.efi"; expect_rc 1 "a truncated image"
[ "$out" = "boardsim: bad image $work/short.efi: file ends inside a header (offset 60)" ] ||
  fail "unclear bad-image error: $out"
run --dxe-image "$(dirname "$boardsim")/BoardConfigPei.te"; expect_rc 1 "the PEI image as the DXE driver"
grep -q '^boardsim: bad image .*BoardConfigPei.te: built for the wrong machine: IA-32, expected x86-64$' <<<"$out" ||
  fail "unclear wrong-machine error: $out"
run --pei-image "$work/missing.te"; expect_rc 1 "a missing image"
grep -q "^boardsim: bad image $work/missing.te: cannot read the file: no such file$" <<<"$out" ||
  fail "unclear missing-image error: $out"

# ---- A debug channel that gives up on its UART: the quiet log says so once
# per message lost, with the channel and its polls; a wait that ends in time
# says nothing.
run run "$boards/limits-legacy-serial-timeout.json"
[ "$(grep -c '\[serial 0x3F8\] gave up: the transmitter was not ready in 65535 line-status polls (0x20): text lost$' <<<"$out")" -eq 2 ] ||
  fail "the legacy channel's two lost messages: $(grep 'gave up' <<<"$out")"
run run "$boards/limits-mmio-serial-timeout.json"
[ "$(grep -c '\[serial mmio 0xFEDC9000\] gave up: the transmitter was not ready in [0-9]* line-status polls (0x40)' <<<"$out")" -eq 3 ] ||
  fail "the memory-mapped channel's three lost messages: $(grep 'gave up' <<<"$out")"
for board in default.json limits-legacy-serial-last-read.json limits-mmio-serial-last-read.json; do
  run run "$boards/$board"; grep -q 'gave up' <<<"$out" && fail "$board: a channel that did not give up: $(grep 'gave up' <<<"$out")"
done

# ---- list: the built-in board, then each board file with its summary.
run list "$boards"; expect_rc 0 "list"
[ "$(wc -l <<<"$out")" -eq $(($(ls "$boards"/*.json | wc -l) + 1)) ] || fail "list: one line per board: $out"
head -1 <<<"$out" | grep -q '^(built-in) default  *A board 13' || fail "list starts without the built-in board: $out"
grep -q "^$boards/s3-no-agent.json  *The MMIO configuration MSR is disabled" <<<"$out" || fail "list: $out"
run list "$work/mixed"; expect_rc 1 "list with a bad file"
grep -q "^$work/mixed/b.json  *(bad board file: at \$.tokens.PcdBoardId" <<<"$out" || fail "list bad file: $out"
grep -q "^$work/mixed/c.json  *(no summary)" <<<"$out" || fail "list: $out"
run list "$work/nothing-here"; expect_rc 1 "list of a missing directory"
echo "OK"
