#!/usr/bin/env bash
# debugtwin run again on the build's own inputs (the shipped image, its link
# with DWARF, its link map) writes the same twin, byte for byte, as the
# build made: the twin is deterministic, and the tool runs under the tests
# (so that the host build's coverage counts it). Its command line keeps the
# tools' conventions: --help on standard output with exit 0, a directory
# where a file is read named as such with exit 1, a bad command line exit 2.
#
#   debugtwin_again.sh DEBUGTWIN BUILD_DIR
set -u
tool=$1
build=$2
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for image in BoardConfigDxe.efi:BoardConfigDxe BoardConfigPei.pe32:BoardConfigPeiPe32; do
  file=${image%%:*} name=${image#*:}
  shipped=$build/$file linked=$build/image/$name-dwarf/linked.img map=$build/$name.map
  [ -f "$linked" ] || fail "no link with DWARF at $linked"
  base=$("$tool" --base "$shipped" "$linked") || fail "debugtwin --base $file fails"
  [[ $base == 0x* ]] || fail "debugtwin --base $file prints '$base'"
  "$tool" "$shipped" "$linked" "$work/$file" "$map" || fail "debugtwin $file fails"
  cmp "$work/$file" "$build/debug/$file" || fail "the twin of $file made again differs from the build's"
done

out=$("$tool" --help 2>"$work/err"); rc=$?
[ $rc -eq 0 ] && grep -q '^usage: debugtwin' <<<"$out" && grep -q '^Exit codes:' <<<"$out" && [ ! -s "$work/err" ] ||
  fail "debugtwin --help: exit $rc, standard output '$out', standard error '$(cat "$work/err")'"
mkdir "$work/adir"
"$tool" "$work/adir" "$build/BoardConfigDxe.efi" "$work/out" "$build/BoardConfigDxe.map" 2>"$work/err"; rc=$?
[ $rc -eq 1 ] && grep -q "adir: a directory, not a file" "$work/err" ||
  fail "a directory as the shipped image: exit $rc, $(cat "$work/err")"
"$tool" a b >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "a bad command line exits $rc"
echo "both twins made again are the build's"
