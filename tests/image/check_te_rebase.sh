#!/usr/bin/env bash
# Checks the PEI module's TE image as the volume holds it against the TE image
# the build made, without mkfv's code: UEFIExtract finds the TE section in the
# volume, llvm-readobj lists the relocations of the PE32 the TE came from, and
# every byte is compared. Run in place, the image's base is the TE header's
# flash address + 40 - StrippedSize; each HIGHLOW fix-up must have moved by
# the difference from the linked base, the TE header's ImageBase must be the
# new base, and no other byte may differ.
#
#   check_te_rebase.sh UEFIEXTRACT READOBJ PE32 TE VOLUME VOLUME_BASE WORKDIR
set -u
uefiextract=$1
readobj=$2
pe32=$3
te=$4
volume=$5
volume_base=$(($6))
work=$7
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cp "$volume" "$work/volume.fv"
(cd "$work" && "$uefiextract" volume.fv all >/dev/null 2>&1)
section=$(find "$work/volume.fv.dump" -type d -name '* TE image section' | head -1)
[ -n "$section" ] || fail "UEFIExtract found no TE image section in $volume"
offset=$((16#$(sed -n 's/^Base: \([0-9A-F]*\)h$/\1/p' "$section/info.txt")))
rebased=$section/body.bin
[ "$(stat -c %s "$rebased")" -eq "$(stat -c %s "$te")" ] || fail "the TE image in the volume has another size than $te"

stripped=$(od -An -tu2 -j6 -N2 "$te" | tr -d ' ')
linked_base=$(( $("$readobj" --file-headers "$pe32" | awk '$1 == "ImageBase:" {print $2}') ))
te_address=$((volume_base + offset + 4))
new_base=$((te_address + 40 - stripped))
fixups=$(for rva in $("$readobj" --coff-basereloc "$pe32" | awk '/Type:/ {t = $2} /Address:/ && t == "HIGHLOW" {print $2}'); do
           echo $((rva - stripped + 40))
         done)
[ -n "$fixups" ] || fail "no HIGHLOW relocations in $pe32"
"$readobj" --coff-basereloc "$pe32" | grep -E 'Type:' | grep -vqE 'HIGHLOW|ABSOLUTE' &&
  fail "$pe32 has relocation types this check does not apply"

mismatch=$(awk -v delta=$((new_base - linked_base)) -v base="$new_base" '
  FILENAME == ARGV[1] { fix[$1] = 1; next }
  FILENAME == ARGV[2] { orig[n++] = $1; next }
  { new[m++] = $1 }
  END {
    for (i = 0; i < n; i++) want[i] = orig[i]
    for (p in fix) {
      v = orig[p] + orig[p + 1] * 256 + orig[p + 2] * 65536 + orig[p + 3] * 16777216
      v = (v + delta % 4294967296 + 4294967296) % 4294967296
      for (k = 0; k < 4; k++) { want[p + k] = v % 256; v = int(v / 256) }
    }
    v = base
    for (k = 16; k < 24; k++) { want[k] = v % 256; v = int(v / 256) }
    for (i = 0; i < n; i++) if (want[i] != new[i]) { printf "byte %d is %d, expected %d\n", i, new[i], want[i]; exit }
  }' <(tr ' ' '\n' <<<"$fixups") <(od -An -v -tu1 -w1 "$te") <(od -An -v -tu1 -w1 "$rebased"))
[ -z "$mismatch" ] || fail "rebased TE at $(printf 0x%X $te_address): $mismatch"
echo "OK: the TE image at $(printf 0x%X $te_address) is $te rebased to $(printf 0x%X $new_base): $(wc -w <<<"$fixups") fix-ups"
