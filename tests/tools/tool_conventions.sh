#!/usr/bin/env bash
# One command-line convention for boardsim, pe2te and mkfv: --help on
# standard output with exit 0 and the tool's exit codes; a bad command line
# exits 2; "-" reads standard input where a file is read; no colour when
# TERM=dumb; boardsim list outside the repository; check --shard K/N.
#
#   tool_conventions.sh BOARDSIM PE2TE MKFV BOARDS_DIR BUILD_DIR
set -u
boardsim=$1
pe2te=$2
mkfv=$3
boards=$4
build=$5
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in "$boardsim" "$pe2te" "$mkfv" "$mkfv ffs" "$mkfv fv" "$mkfv depex"; do
  out=$($tool --help 2>/dev/null); rc=$?
  [ $rc -eq 0 ] || fail "$tool --help exits $rc"
  grep -q '^Exit codes:' <<<"$out" || fail "$tool --help on standard output lists no exit codes: $out"
  [ -z "$($tool --help 2>&1 >/dev/null)" ] || fail "$tool --help writes to standard error"
done
for bad in "$pe2te" "$pe2te --bogus a b" "$mkfv" "$mkfv ffs --bogus x" "$mkfv frobnicate" "$boardsim --bogus"; do
  $bad >/dev/null 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "$bad exits $rc, not 2"
done

# A word where the command goes is named.
"$mkfv" frob >/dev/null 2>"$work/err"
grep -q "unknown command 'frob'" "$work/err" || fail "mkfv frob: $(cat "$work/err")"
"$boardsim" check --help | grep -q 'counted apart from the failed' || fail "check --help does not say bad files count apart"

# A directory where a file is read is named as one.
mkdir "$work/adir"
for read in "$pe2te $work/adir $work/out.te" "$mkfv fv --base 0xFFF00000 --size 0x10000 -o $work/out.fv $work/adir" \
            "$boardsim --dxe-image $work/adir"; do
  $read >/dev/null 2>"$work/err"; rc=$?
  [ $rc -eq 1 ] && grep -q 'adir.*: a directory, not a file' "$work/err" || fail "$read: exit $rc, $(cat "$work/err")"
done
# "-" where a file is written is refused: standard output carries the
# command's own output. No file named "-" is left.
for write in "$pe2te $build/BoardConfigPei.pe32 -" "$mkfv depex --type pei --depex TRUE -o -" \
             "$boardsim plot $boards/s3-close.json -o -" "$boardsim run $boards/s3-close.json --timeline -" \
             "$boardsim check $boards/s3-close.json --junit -"; do
  (cd "$work" && $write >/dev/null 2>"$work/err"); rc=$?
  [ $rc -eq 2 ] && [ ! -e "$work/-" ] && grep -q 'standard output' "$work/err" || fail "$write: exit $rc, $(cat "$work/err")"
done

# "-" reads standard input.
"$boardsim" run - <"$boards/s3-close.json" >"$work/stdin.log" || fail "boardsim run - failed"
"$boardsim" run "$boards/s3-close.json" >"$work/file.log"
diff -q <(tail -n +2 "$work/stdin.log") <(tail -n +2 "$work/file.log") >/dev/null ||
  fail "boardsim run - boots otherwise than the file"
"$pe2te" --check - "$build/BoardConfigPei.te" <"$build/BoardConfigPei.pe32" >/dev/null ||
  fail "pe2te --check - does not read the PE image from standard input"
"$mkfv" depex --type pei --depex-file - -o "$work/depex" <<<'PUSH gPcdPpiGuid END' >/dev/null ||
  fail "mkfv --depex-file - does not read standard input"
[ "$(od -An -tx1 "$work/depex" | tr -d ' \n' | head -c 2)" = "02" ] || fail "depex from standard input: $(od -An -tx1 "$work/depex")"

# No colour on a dumb terminal, colour on another.
tty=$(TERM=dumb script -qec "$boardsim" /dev/null </dev/null)
grep -q $'\033' <<<"$tty" && fail "colour with TERM=dumb"
tty=$(TERM=xterm script -qec "$boardsim" /dev/null </dev/null)
grep -q $'\033' <<<"$tty" || fail "no colour on a terminal"

# boardsim list outside the repository: the built-in board, exit 0.
out=$(cd "$work" && "$boardsim" list); rc=$?
[ $rc -eq 0 ] || fail "list outside the repository exits $rc: $out"
[ "$(wc -l <<<"$out")" -eq 1 ] && grep -q '^(built-in) default' <<<"$out" || fail "list outside the repository: $out"

# check --shard K/N: the shards together check every board once.
seen=0
for shard in 1/3 2/3 3/3; do
  out=$("$boardsim" check --color never --shard $shard "$boards"/s3-*.json "$boards"/straps-*.json)
  seen=$((seen + $(grep -c '^PASS ' <<<"$out")))
done
[ $seen -eq $(ls "$boards"/s3-*.json "$boards"/straps-*.json | wc -l) ] || fail "shards checked $seen boards"
for bad in 0/2 3/2 1/0 x; do
  "$boardsim" check --shard $bad "$boards/default.json" >/dev/null 2>&1
  [ $? -eq 2 ] || fail "--shard $bad is not refused"
done
# check names a log line by its number in what run prints.
echo '{"name": "n", "expect": {"absent": ["Setup item 1816 hidden"]}}' >"$work/absent.json"
out=$("$boardsim" check --color never "$work/absent.json")
line=$(grep -o 'seen     line [0-9]*' <<<"$out" | grep -o '[0-9]*$')
[ -n "$line" ] || fail "check names no line: $out"
"$boardsim" run --color never "$work/absent.json" | sed -n "${line}p" | grep -q 'Setup item 1816 hidden' ||
  fail "line $line of run is not the line check names: $out"

# import-pci: the same board from the sysfs capture and from lspci's output
# on standard input; it boots; notes go to standard error.
capture=$(cd "$(dirname "$0")/../pci/fixtures/this-machine" && pwd)
"$boardsim" import-pci "$capture/sys/bus/pci/devices" >"$work/sysfs.json" 2>"$work/notes" || fail "import-pci of sysfs"
"$boardsim" import-pci - <"$capture/lspci-xxxx.txt" >"$work/lspci.json" 2>/dev/null || fail "import-pci -"
diff <(grep -v '"summary"' "$work/sysfs.json") <(grep -v '"summary"' "$work/lspci.json") >/dev/null ||
  fail "the two captures import differently"
grep -q '^boardsim import-pci: note: 0:03.0: BAR 0' "$work/notes" || fail "no note on BAR 0: $(cat "$work/notes")"
"$boardsim" run "$work/sysfs.json" >"$work/imported.log"; rc=$?
[ $rc -eq 0 ] || fail "the imported board does not boot: exit $rc"
grep -q 'PCI: function 0:03.0 id 0x10411AF4 class 0x020000' "$work/imported.log" || fail "imported log"
echo 'hello' | "$boardsim" import-pci - >/dev/null 2>"$work/err"; rc=$?
[ $rc -eq 1 ] && grep -q 'line 1: expected a function' "$work/err" || fail "import-pci of text that is no capture: $rc"
# A capture with no PCI function in it is no machine's: refused.
mkdir "$work/empty-sysfs"
: >"$work/empty.txt"
for capture in "$work/empty-sysfs" "$work/empty.txt"; do
  "$boardsim" import-pci "$capture" >"$work/board" 2>"$work/err"; rc=$?
  [ $rc -eq 1 ] && grep -q 'no PCI function in it' "$work/err" || fail "import-pci of $capture: exit $rc, $(cat "$work/err")"
done
echo OK
