#!/usr/bin/env bash
# Checks that the PEI module image is what a platform build expects: an IA-32
# PE32 boot-service driver with relocations, no imports, no stack-probe call
# and the entry point BoardConfigPeiEntry, and that its TE form matches it
# (pe2te --check compares the TE header and contents with the PE32).
set -u
readobj=$1
pe2te=$2
pe32=$3
te=$4
map=$5
fail() { echo "FAIL: $*"; exit 1; }

[ -f "$pe32" ] || fail "no image at $pe32"
[ -f "$te" ] || fail "no TE image at $te"
headers=$("$readobj" --file-headers --sections --coff-imports "$pe32" 2>&1) || fail "llvm-readobj cannot read $pe32"
grep -q 'Machine: IMAGE_FILE_MACHINE_I386' <<<"$headers" || fail "machine is not I386"
grep -q 'Magic: 0x10B' <<<"$headers" || fail "not a PE32 image"
grep -q 'Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)' <<<"$headers" || fail "subsystem is not 11"
grep -qE 'BaseRelocationTableRVA: 0x[1-9A-F]' <<<"$headers" || fail "no base-relocation directory"
grep -qE 'ImportTableRVA: 0x0$' <<<"$headers" || fail "image has an import table"
grep -q 'IMAGE_SCN_MEM_WRITE' <<<"$headers" && fail "image has a writable section"

[ -f "$map" ] || fail "no linker map at $map"
grep -qi 'chkstk' "$map" && fail "image calls a stack probe"
entry=$(grep -oE 'AddressOfEntryPoint: 0x[0-9A-F]+' <<<"$headers" | awk '{print $2}')
addr=$(awk '$2 == "_BoardConfigPeiEntry" {print $3; exit}' "$map")
[ -n "$addr" ] || fail "_BoardConfigPeiEntry not in the linker map"
[ $((entry)) -eq $((16#$addr)) ] || fail "entry point $entry is not BoardConfigPeiEntry (0x$addr)"

"$pe2te" --check "$pe32" "$te" || fail "TE image does not match its PE32"
echo "OK: $pe32 is an I386 PE32 boot-service driver, entry BoardConfigPeiEntry at $entry; $te matches it"
