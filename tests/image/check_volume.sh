#!/usr/bin/env bash
# Reads the sample volume with an independent reader, UEFIExtract, and
# requires what a platform build needs of it: both modules as files under the
# GUIDs and names their INF files give, each with its dependency, image, UI
# and version sections, the dependency expressions as expected, the images
# aligned as they need, and no complaint (checksum, size, alignment) at all.
#
#   check_volume.sh UEFIEXTRACT READOBJ VOLUME VOLUME_BASE WORKDIR
#                   PEI_INF PEI_PE32 PEI_DEPEX DXE_INF DXE_IMAGE DXE_DEPEX VERSION
# where *_DEPEX is the expression as UEFIExtract prints it, on one line, and
# VERSION the project's version, which each file's version section must show.
set -u
uefiextract=$1
readobj=$2
volume=$3
volume_base=$(($4))
work=$5
project_version=${12}
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cp "$volume" "$work/volume.fv"
output=$(cd "$work" && "$uefiextract" volume.fv all 2>&1) || fail "UEFIExtract failed: $output"
# UEFIExtract looks for the volume top file of a boot volume (the reset
# vector) and says when there is none; this volume is not a boot volume.
# Anything else it prints is a complaint.
complaints=$(grep -v '^parse: not a single Volume Top File is found' <<<"$output")
[ -z "$complaints" ] || fail "UEFIExtract complains: $complaints"
dump=$work/volume.fv.dump
grep -q '^Checksum: .*, valid$' "$dump"/*/info.txt || fail "volume header checksum not reported valid"
invalid=$(grep -rl -i 'invalid' "$dump" --include=info.txt)
[ -z "$invalid" ] || fail "UEFIExtract marks something invalid: $invalid"

inf_define() { sed -n "s/^[[:space:]]*$2[[:space:]]*=[[:space:]]*\([^[:space:]]*\).*/\1/p" "$1"; }
info_hex() { echo $((16#$(sed -n "s/^$2: \([0-9A-F]*\)h.*/\1/p" "$1/info.txt"))); }
section_dir() {
  local dir=$(find "$1" -mindepth 1 -maxdepth 1 -type d -name "* $2" | head -1)
  [ -n "$dir" ] || fail "$(basename "$1") has no $2"
  echo "$dir"
}
# Runs a command whose output is a result; a failure inside it ends the check.
result() {
  local out
  out=$("$@") || { echo "$out"; exit 1; }
  echo "$out"
}

# check_module INF FILE_SUBTYPE DEPEX_SECTION IMAGE_SECTION DEPEX
# prints the image section's directory
check_module() {
  local inf=$1 subtype=$2 depex_section=$3 image_section=$4 depex=$5
  local guid=$(inf_define "$inf" FILE_GUID) name=$(inf_define "$inf" BASE_NAME) version=$project_version
  local file=$(find "$dump" -mindepth 2 -maxdepth 2 -type d -name "* $name" | head -1)
  [ -n "$file" ] || fail "no file named $name in the volume"
  grep -qx "File GUID: $guid" "$file/info.txt" || fail "$name is not file $guid"
  grep -qx "Subtype: $subtype" "$file/info.txt" || fail "$name is not a $subtype"
  local depex_dir version_dir
  depex_dir=$(result section_dir "$file" "$depex_section") || exit 1
  local parsed=$(sed '1,/^Parsed expression:$/d' "$depex_dir/info.txt" | tr '\n' ' ')
  [ "$parsed" = "$depex " ] || fail "$name depends on '$parsed', expected '$depex'"
  section_dir "$file" "UI section" >/dev/null || exit 1
  version_dir=$(result section_dir "$file" "Version section") || exit 1
  grep -qx "Version string: $version" "$version_dir/info.txt" || fail "$name has no version $version"
  section_dir "$file" "$image_section"
}

# The TE image runs in place: its image base must fall on its sections'
# alignment. Its header lies after the 4-byte section header.
te=$(result check_module "$6" "PEI module" "PEI dependency section" "TE image section" "$8") || { echo "$te"; exit 1; }
section_alignment=$("$readobj" --file-headers "$7" | awk '$1 == "SectionAlignment:" {print $2}')
stripped=$(od -An -tu2 -j6 -N2 "$te/body.bin" | tr -d ' ')
te_base=$((volume_base + $(info_hex "$te" Base) + 4 + 40 - stripped))
[ $((te_base % section_alignment)) -eq 0 ] ||
  fail "the TE image base $(printf 0x%X $te_base) is not on its $section_alignment-byte section alignment"

# The PE32 image is copied out by the loader: its first byte must fall on its
# file alignment.
pe32=$(result check_module "$9" "DXE driver" "DXE dependency section" "PE32 image section" "${11}") ||
  { echo "$pe32"; exit 1; }
file_alignment=$("$readobj" --file-headers "${10}" | awk '$1 == "FileAlignment:" {print $2}')
pe32_at=$((volume_base + $(info_hex "$pe32" Base) + 4))
[ $((pe32_at % file_alignment)) -eq 0 ] ||
  fail "the PE32 image at $(printf 0x%X $pe32_at) is not on its $file_alignment-byte file alignment"
cmp -s "$pe32/body.bin" "${10}" || fail "the PE32 image in the volume differs from ${10}"

echo "OK: UEFIExtract reads $volume cleanly: both modules with their sections, TE image base $(printf 0x%X $te_base)"
