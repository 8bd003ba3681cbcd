#!/usr/bin/env bash
# Checks that the DXE driver image is what a platform build expects: an
# x86-64 PE32+ boot-service driver, relocatable, with no imports and the entry
# point ImageEntry.
set -u
readobj=$1
image=$2
fail() { echo "FAIL: $*"; exit 1; }

[ -f "$image" ] || fail "no image at $image"
headers=$("$readobj" --file-headers --sections --coff-basereloc --coff-imports --symbols "$image" 2>&1) || fail "llvm-readobj cannot read $image"

grep -q 'Machine: IMAGE_FILE_MACHINE_AMD64' <<<"$headers" || fail "machine is not AMD64"
grep -q 'Magic: 0x20B' <<<"$headers" || fail "not a PE32+ image"
grep -q 'Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)' <<<"$headers" || fail "subsystem is not 11"
grep -qE 'BaseRelocationTableRVA: 0x[1-9A-F]' <<<"$headers" || fail "no base-relocation directory"
grep -qE 'Entry \{' <<<"$(awk '/BaseReloc \[/,0' <<<"$headers")" || fail "base-relocation directory is empty"
grep -qE 'ImportTableRVA: 0x0$' <<<"$headers" || fail "image has an import table"
grep -q 'Import {' <<<"$headers" && fail "image imports symbols"

# No global constructors or thread-local data: nothing that would need a C
# run-time start-up the firmware does not have.
grep -qE 'Name: \.(CRT|tls)' <<<"$headers" && fail "image has a .CRT or .tls section"

# The same sources built again give the same image: the header's time stamp
# is 0, as platform builds zero it, not the time of the link.
stamp=$(grep -m1 'TimeDateStamp' <<<"$headers")
grep -qE '\(0x0\)$' <<<"$stamp" || fail "the header's time stamp is not 0: $stamp"

# The entry point must be the address of ImageEntry. The image carries no
# symbol table, so the linker map written next to the image gives the address.
entry=$(grep -oE 'AddressOfEntryPoint: 0x[0-9A-F]+' <<<"$headers" | awk '{print $2}')
map="${image%.efi}.map"
[ -f "$map" ] || fail "no linker map at $map"
addr=$(awk '$2 == "ImageEntry" {print $3; exit}' "$map")
[ -n "$addr" ] || fail "ImageEntry not in the linker map"
[ $((entry)) -eq $((16#$addr)) ] || fail "entry point $entry is not ImageEntry (0x$addr)"
echo "OK: $image is an AMD64 PE32+ boot-service driver with relocations, no imports, entry ImageEntry at $entry"
