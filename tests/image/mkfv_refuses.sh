#!/usr/bin/env bash
# mkfv must refuse input that does not fit with one line "mkfv: error: ..."
# and leave no output file (nor a temporary one) behind. Each case starts
# from the build's own images and firmware files and spoils one thing.
#
#   mkfv_refuses.sh MKFV WORKDIR CASE PEI.te DXE.efi PEI.ffs DXE.ffs
set -u
mkfv=$1
work=$2/$3
case=$3
pei_te=$4
dxe_efi=$5
pei_ffs=$6
dxe_ffs=$7
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
out=$work/out
peim=(ffs --type peim --guid gBoardConfigPeiFileGuid --name BoardConfigPei --version 1.0 -o "$out")
driver=(ffs --type driver --guid gBoardConfigDxeFileGuid --name BoardConfigDxe --version 1.0 -o "$out")
volume=(fv --base 0xFFF00000 --size 0x10000 -o "$out")

case $case in
  ffs_peim_not_te)
    args=("${peim[@]}" --image "$dxe_efi"); expect='is not a TE image' ;;
  ffs_driver_not_pe)
    args=("${driver[@]}" --image "$pei_te"); expect='is not a PE image' ;;
  ffs_bad_guid_text)
    args=(ffs --type peim --guid 5E1483E8-B5AF-4104-887F --name N --version 1 --image "$pei_te" -o "$out")
    expect='is neither a GUID' ;;
  ffs_bad_depex)
    args=("${peim[@]}" --image "$pei_te" --depex 'PUSH gPcdPpiGuid AND END'); expect='AND needs two values' ;;
  ffs_too_large)
    # A TE image padded past what the 24-bit size field can describe.
    cp "$pei_te" "$work/large.te" && truncate -s 17M "$work/large.te"
    args=("${peim[@]}" --image "$work/large.te"); expect='too large for the 24-bit size field' ;;
  ffs_misaligned_te)
    # Two bytes more after the section table and two fewer stripped keep the
    # image consistent, but a stripped size that is not a multiple of 4
    # leaves no section boundary that puts the image base on its alignment.
    table_end=$((40 + 40 * $(od -An -tu1 -j4 -N1 "$pei_te" | tr -d ' ')))
    stripped=$(($(od -An -tu2 -j6 -N2 "$pei_te" | tr -d ' ') - 2))
    { head -c $table_end "$pei_te"; printf '\0\0'; tail -c +$((table_end + 1)) "$pei_te"; } >"$work/odd.te"
    printf "$(printf '\\x%02x\\x%02x' $((stripped & 255)) $((stripped >> 8)))" |
      dd of="$work/odd.te" bs=1 seek=6 conv=notrunc status=none
    args=("${peim[@]}" --image "$work/odd.te"); expect='cannot be aligned' ;;
  fv_too_small)
    args=(fv --base 0xFFF00000 --size 0x1000 -o "$out" "$pei_ffs" "$dxe_ffs"); expect='volume is too small' ;;
  fv_misaligned_base)
    args=(fv --base 0xFFF00008 --size 0x10000 -o "$out" "$pei_ffs"); expect='base 0xFFF00008 is misaligned' ;;
  fv_corrupt_file)
    cp "$dxe_ffs" "$work/corrupt.ffs"
    printf '\xAB' | dd of="$work/corrupt.ffs" bs=1 seek=1000 conv=notrunc status=none
    args=("${volume[@]}" "$pei_ffs" "$work/corrupt.ffs"); expect='data checksum is wrong' ;;
  fv_same_file_twice)
    args=("${volume[@]}" "$pei_ffs" "$pei_ffs"); expect='have the same file name' ;;
  fv_ends_above_4g)
    # The PEI module itself lies below 4 GiB, but the volume runs past it.
    args=(fv --base 0xFFFF0000 --size 0x20000 -o "$out" "$pei_ffs" "$dxe_ffs")
    expect='ends at 0x10000FFFF, above 4 GiB, and holds the IA-32 module' ;;
  fv_pei_image_across_4g)
    # The PEI module's image starts below 4 GiB and ends above it.
    args=(fv --base 0xFFFFFC00 --size 0x1000 -o "$out" "$pei_ffs")
    expect='its IA-32 image would lie at 0xFFFFF[0-9A-F]{3} to 0x100000[0-9A-F]{3}, which reaches above 4 GiB' ;;
  fv_pei_image_above_4g)
    args=(fv --base 0x100000000 --size 0x10000 -o "$out" "$pei_ffs" "$dxe_ffs")
    expect='its IA-32 image would lie at 0x[0-9A-F]+ to 0x100000[0-9A-F]{3}, which reaches above 4 GiB' ;;
  fv_image_not_ffs)
    args=("${volume[@]}" "$pei_te"); expect='the file header gives' ;;
  *) fail "unknown case $case" ;;
esac

message=$("$mkfv" "${args[@]}" 2>&1)
status=$?
[ $status -ne 0 ] || fail "mkfv succeeded: $message"
[ "$(wc -l <<<"$message")" -eq 1 ] || fail "expected one error line, got: $message"
grep -qE "^mkfv: error: .*$expect" <<<"$message" || fail "unexpected message: $message"
leftovers=$(ls "$work" | grep '^out')
[ -z "$leftovers" ] || fail "mkfv left $leftovers behind"
echo "OK: $message"
