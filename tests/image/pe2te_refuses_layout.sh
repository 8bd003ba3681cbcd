#!/usr/bin/env bash
# pe2te must refuse a PE32 whose sections cannot execute in place as laid
# out: a section that needs more memory than its file data, two sections
# that share bytes in the file or in memory, or a writable section that holds
# anything, in the file or only in memory. Each case patches one section
# header of a good image (the PEI module's PE32) and expects one error line
# and no output file.
#
#   pe2te_refuses_layout.sh PE2TE GOOD.pe32 WORKDIR CASE
set -u
pe2te=$1
good=$2
work=$3
case=$4
fail() { echo "FAIL: $*"; exit 1; }

u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
put32() {
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($3 & 255)) $(($3 >> 8 & 255)) $(($3 >> 16 & 255)) $(($3 >> 24 & 255)))" |
    dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

mkdir -p "$work"
image=$work/$case.pe32
out=$work/$case.te
rm -f "$out"
cp "$good" "$image"

pe=$(u32 "$image" 60)
table=$((pe + 24 + $(u16 "$image" $((pe + 20)))))
text=$table          # section 0: .text
rdata=$((table + 40)) # section 1: .rdata
text_va=$(u32 "$image" $((text + 12)))
text_ptr=$(u32 "$image" $((text + 20)))
rdata_raw=$(u32 "$image" $((rdata + 16)))
rdata_flags=$(u32 "$image" $((rdata + 36)))
writable=$((rdata_flags | 0x80000000))

case $case in
  tail_not_in_file)
    put32 "$image" $((rdata + 8)) $((rdata_raw + 16))
    expect='section \.rdata takes [0-9]+ bytes in memory but holds only [0-9]+ in the file' ;;
  overlap_in_memory)
    put32 "$image" $((rdata + 12)) $((text_va + 32))
    expect='sections \.text and \.rdata overlap in memory' ;;
  overlap_in_file)
    # Moved together, so that only the overlap is wrong.
    put32 "$image" $((rdata + 12)) $((text_va + 32))
    put32 "$image" $((rdata + 20)) $((text_ptr + 32))
    expect='sections \.text and \.rdata overlap in the file' ;;
  writable_file_data_no_memory)
    # File data but a virtual size of 0: still data the module would write.
    put32 "$image" $((rdata + 8)) 0
    put32 "$image" $((rdata + 36)) $writable
    expect="section \\.rdata is writable and holds $rdata_raw bytes" ;;
  writable_bss)
    # No file data, a virtual size: a .bss, zeroed memory the module writes.
    put32 "$image" $((rdata + 16)) 0
    put32 "$image" $((rdata + 20)) 0
    put32 "$image" $((rdata + 36)) $writable
    expect='section \.rdata is writable and holds [1-9][0-9]* bytes' ;;
  *) fail "unknown case $case" ;;
esac

message=$("$pe2te" "$image" "$out" 2>&1)
status=$?
[ $status -eq 1 ] || fail "pe2te exited with $status: $message"
[ "$(wc -l <<<"$message")" -eq 1 ] || fail "expected one error line, got: $message"
grep -qE "^pe2te: error: .*$expect" <<<"$message" || fail "unexpected message: $message"
[ -e "$out" ] && fail "pe2te left an output file"
ls "$work" | grep -q "$case.te.tmp" && fail "pe2te left a temporary file"
echo "OK: $message"
