#!/usr/bin/env bash
# Checks that an image carries one debug-directory entry, a CodeView record
# naming its PDB by file name alone (no build-machine path), and that the PDB
# beside it is the one the record names: same GUID and age.
#
#   check_symbols.sh READOBJ PDBUTIL IMAGE PDB
set -u
readobj=$1
pdbutil=$2
image=$3
pdb=$4
fail() { echo "FAIL: $*"; exit 1; }

[ -f "$pdb" ] || fail "no PDB at $pdb"
debug=$("$readobj" --coff-debug-directory "$image" 2>&1) || fail "llvm-readobj cannot read $image"
[ "$(grep -c 'DebugEntry {' <<<"$debug")" -eq 1 ] || fail "$image has not exactly one debug-directory entry"
grep -q 'Type: CodeView (0x2)' <<<"$debug" || fail "$image's debug entry is not CodeView"
grep -q 'PDBSignature: 0x53445352' <<<"$debug" || fail "$image's CodeView record is not RSDS"
name=$(sed -n 's/^ *PDBFileName: //p' <<<"$debug")
[ "$name" = "$(basename "$pdb")" ] || fail "$image names its PDB '$name', expected $(basename "$pdb")"

# PDBGUID is printed as the record's 16 bytes; the PDB's GUID in registry form.
read -r -a b <<<"$(sed -n 's/^ *PDBGUID: (\(.*\))$/\1/p' <<<"$debug")"
[ ${#b[@]} -eq 16 ] || fail "no PDB GUID in $image"
guid="${b[3]}${b[2]}${b[1]}${b[0]}-${b[5]}${b[4]}-${b[7]}${b[6]}-${b[8]}${b[9]}-${b[10]}${b[11]}${b[12]}${b[13]}${b[14]}${b[15]}"
age=$(sed -n 's/^ *PDBAge: //p' <<<"$debug")
summary=$("$pdbutil" dump -summary "$pdb" 2>&1) || fail "llvm-pdbutil cannot read $pdb"
grep -q "GUID: {$guid}" <<<"$summary" || fail "$pdb is not the PDB of $image (GUID $guid)"
grep -qE "^ *Age: $age$" <<<"$summary" || fail "$pdb has another age than $image's record ($age)"
echo "OK: $image names $name, GUID {$guid} age $age, and $pdb matches"
