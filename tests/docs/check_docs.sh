#!/usr/bin/env bash
# The documentation against the build, so that no figure in it drifts:
#
#  1. Examples. A fenced block whose first line is "$ build/..." is a command
#     and its output. The command runs (under bash, from a scratch directory
#     that holds boards/, the fixtures beside this script, and a build/ whose
#     tools and artefacts lead to the build's own, and the board files that
#     fixtures/prepare.sh makes) and its output must equal
#     the rest of the block. A line "..." in the block stands for any number of
#     lines (none included). A path under /tmp/ in a command is taken under
#     the scratch directory's tmp/ (and shown back as /tmp/), so that the check
#     writes nothing outside it. No example writes into build/: a user who
#     pastes one would change what the build made (a line of a code block
#     that writes there fails, and so does a run example that replaced one of
#     the scratch build/'s links).
#  3. The map. docs/architecture.md names every unit of sim/, emu/ and
#     tools/boardsim/ (each header), so that a contributor finds each one.
#  4. Commands. Each script of scripts/ that a page names and that builds
#     (runs cmake) does its own set-up first (scripts/setup.sh), so that it
#     works as the first command in a fresh clone.
#  2. Figures. A number taken from the build is written right after a marker
#     <!-- KEY -->, which stays invisible on the rendered page. KEY names a
#     probe below that reads the figure from the build; thousands separators
#     are ignored. A figure that is not a number (a board's file) stands in
#     backticks right after the marker.
#
#   check_docs.sh SOURCE_DIR BUILD_DIR LLVM_READOBJ FILE.md...
#
# PYTHON3 names the interpreter (python3 on the path when unset).
set -u
python=${PYTHON3:-python3}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$1
build_dir=$2
readobj=$3
shift 3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/tools/mkfv" "$work/build/tools/pe2te"
ln -s "$source_dir/boards" "$work/boards"
for file in "$build_dir"/boardsim "$build_dir"/*.{te,efi,map,ffs,fv,depex,inf,dec,pdb}; do
  [ -e "$file" ] && ln -s "$file" "$work/build/"
done
ln -s "$build_dir/tools/mkfv/mkfv" "$work/build/tools/mkfv/mkfv"
ln -s "$build_dir/tools/pe2te/pe2te" "$work/build/tools/pe2te/pe2te"
(cd "$work" && PYTHON3=$python bash "$here/fixtures/prepare.sh" "$source_dir") || fail "the examples' fixtures cannot be made"
mkdir -p "$work/tmp"
build_links=$(find "$work/build" -type l | sort)

# ---- Probes: each prints one figure of the build.
budget() { sed -n "s/^set(IMAGE_BUDGET_$1 \([0-9]*\))/\1/p" "$source_dir/cmake/ImageBudgets.cmake"; }
codeview_size() { "$readobj" --coff-debug-directory "$build_dir/$1" | sed -n 's/^ *SizeOfData: 0x\([0-9A-F]*\)$/\1/p' | head -1 |
  { read -r hex && echo $((16#$hex)); }; }
# A field of the DXE image's debug settings record (docs/debug-settings.md):
# WIDTH bytes at OFFSET from its signature, in hex (0 to 9 as they are).
settings_field() {
  local width=$1 offset=$2 at hex
  at=$(grep -obUa 'DBGCFG01' "$build_dir/BoardConfigDxe.efi" | head -1 | cut -d: -f1)
  hex=$(od -An -tx"$width" -j$((at + offset)) -N"$width" "$build_dir/BoardConfigDxe.efi" | tr -d ' ' | tr a-f A-F)
  hex=$(sed 's/^0*//' <<<"$hex")
  if [ ${#hex} -le 1 ] && [[ ${hex:-0} == [0-9] ]]; then echo "${hex:-0}"; else echo "0x$hex"; fi
}
# The boots of every board in boards/, counted from the JSON trace with
# --verbose: per board its events (entries of the trace, all boots together;
# a run of repeated accesses is one event), its accesses (a run counted by
# its count) and its longest run of identical accesses. "The busiest board"
# of the docs is the board with the most events. Made once, on first use.
board_stats() {
  if [ ! -s "$work/board-stats" ]; then
    "$python" - "$build_dir/boardsim" "$source_dir"/boards/*.json >"$work/board-stats" <<'EOF'
import json, os, subprocess, sys
for board in sys.argv[2:]:
    run = subprocess.run([sys.argv[1], "run", board, "--json", "--verbose"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    events = [e for boot in json.loads(run.stdout)["boots"] for e in boot["trace"]]
    counts = [e.get("count", 1) for e in events]
    print("boards/%s\t%d\t%d\t%d" % (os.path.basename(board), len(events), sum(counts), max(counts)))
EOF
  fi
  cat "$work/board-stats"
}
# The image runner's hang rules (docs/image-runner.md).
runner_limit() { sed -n "s/^ *static constexpr uint64_t $1 = \([0-9]*\);.*/\1/p" "$source_dir/emu/Guest.h"; }
# A constant of the sources: constexpr TYPE NAME = DIGITS(SUFFIX);
constant() { sed -n "s/^constexpr [a-z0-9_]* $2 = \([0-9]*\)${3:-};.*/\1/p" "$source_dir/$1"; }
board_stat() { board_stats | awk -F'\t' -v f="boards/$1.json" -v c="$2" '$1 == f { print $c }'; }
probe() {
  case $1 in
    board-count) ls "$source_dir"/boards/*.json | wc -l ;;
    busiest-board) board_stats | sort -t$'\t' -k2,2nr -k1,1 | head -1 | cut -f1 ;;
    busiest-board-events) board_stats | sort -t$'\t' -k2,2nr | head -1 | cut -f2 ;;
    longest-identical-run) board_stats | sort -t$'\t' -k4,4nr | head -1 | cut -f4 ;;
    longest-identical-run-board) board_stats | sort -t$'\t' -k4,4nr -k1,1 | head -1 | cut -f1 ;;
    runner-limit-quiet-blocks) runner_limit kQuietBlockLimit ;;
    runner-limit-repeats) runner_limit kRepeatLimit ;;
    runner-limit-call-events) runner_limit kCallEventLimit ;;
    runner-limit-call-blocks) runner_limit kCallBlockLimit ;;
    checkpoint-spacing) sed -n 's/^ *static constexpr uint64_t kCheckpointSpacing = \([0-9]*\);.*/\1/p' "$source_dir/emu/GdbStub.h" ;;
    checkpoint-count) sed -n 's/^ *static constexpr size_t kMaxCount = \([0-9]*\);.*/\1/p' "$source_dir/emu/Checkpoints.h" ;;
    checkpoint-mib) sed -n 's/^ *static constexpr size_t kMaxBytes = \([0-9]*\)u << 20;.*/\1/p' "$source_dir/emu/Checkpoints.h" ;;
    events-of-*) board_stat "${1#events-of-}" 2 ;;
    accesses-of-*) board_stat "${1#accesses-of-}" 3 ;;
    clock-default-mips) constant tools/boardsim/InstructionClock.h kDefaultClockMips ;;
    clock-max-mips) constant tools/boardsim/InstructionClock.h kMaxClockMips ;;
    calls-kept-apart) constant tools/boardsim/InstructionClock.h kCallsKeptApart ;;
    most-callees) constant tools/boardsim/InstructionClock.h kMostCallees ;;
    long-poll-accesses) constant tools/boardsim/BootStory.h kLongPoll ;;
    chart-px-per-us) constant tools/boardsim/BootChart.cpp kPxPerUs '\.0' ;;
    chart-cut-us) constant tools/boardsim/BootChart.cpp kBreakNs 000 ;;
    chart-line-px) constant tools/boardsim/BootChart.cpp kLineWidth ;;
    busiest-timeline-bytes) "$build_dir/boardsim" run "$source_dir/$(probe busiest-board)" --image \
        --timeline "$work/busiest-timeline.json" >/dev/null 2>&1; stat -c %s "$work/busiest-timeline.json" ;;
    dxe-settings-[1248]-[0-9]*) w=${1#dxe-settings-}; settings_field "${w%%-*}" "${w#*-}" ;;
    pei-image-size) stat -c %s "$build_dir/BoardConfigPei.te" ;;
    dxe-image-size) stat -c %s "$build_dir/BoardConfigDxe.efi" ;;
    pei-image-budget) budget BoardConfigPei.te ;;
    dxe-image-budget) budget BoardConfigDxe.efi ;;
    pei-codeview-record) codeview_size BoardConfigPei.pe32 ;; # the TE image keeps the PE32's record
    dxe-codeview-record) codeview_size BoardConfigDxe.efi ;;
    pei-entry-in-volume) "$build_dir/tools/mkfv/mkfv" fv --base 0xFFF00000 --size 0x10000 -o "$work/probe.fv" \
        "$build_dir/BoardConfigPei.ffs" | sed -n 's/.*, entry \(0x[0-9A-F]*\)$/\1/p' ;;
    *) echo "unknown probe" ;;
  esac
}

# Whether the lines of file $2 match the lines of file $1, in which a line
# "..." stands for any run of lines.
matches() {
  local -a want got
  mapfile -t want <"$1"
  mapfile -t got <"$2"
  local w=0 g=0 star=-1 mark=0
  while [ $g -lt ${#got[@]} ]; do
    if [ $w -lt ${#want[@]} ] && [ "${want[w]}" = "..." ]; then
      star=$w; mark=$g; w=$((w + 1))
    elif [ $w -lt ${#want[@]} ] && [ "${want[w]}" = "${got[g]}" ]; then
      w=$((w + 1)); g=$((g + 1))
    elif [ $star -ge 0 ]; then
      w=$((star + 1)); mark=$((mark + 1)); g=$mark
    else
      return 1
    fi
  done
  while [ $w -lt ${#want[@]} ] && [ "${want[w]}" = "..." ]; do w=$((w + 1)); done
  [ $w -eq ${#want[@]} ]
}

check_example() {
  local doc=$1 line=$2 command=$3 expected=$4
  (cd "$work" && NO_COLOR=1 bash -c "${command//\/tmp\//$work/tmp/}" >"$work/actual" 2>&1)
  sed -i -e 's/[ \t]*$//' -e "s#$work/tmp/#/tmp/#g" "$work/actual"
  if ! matches "$expected" "$work/actual"; then
    fail "$doc:$line: the output of \`$command\` differs from the documented block:"
    diff "$expected" "$work/actual" | head -40
  fi
}

examples=0
figures=0
for doc in "$@"; do
  name=${doc#"$source_dir"/}
  # Examples.
  in_block=0 command="" number=0 start=0
  while IFS= read -r text || [ -n "$text" ]; do
    number=$((number + 1))
    if [[ $text == '```'* ]]; then
      if [ $in_block -eq 1 ] && [ -n "$command" ]; then
        check_example "$name" "$start" "$command" "$work/expected"
        examples=$((examples + 1))
      fi
      in_block=$((1 - in_block)) command="" start=$number
      : >"$work/expected"
      continue
    fi
    if [ $in_block -eq 1 ]; then
      if [ $number -eq $((start + 1)) ] && [[ $text == '$ build/'* ]]; then
        command=${text#'$ '}
      elif [ -n "$command" ]; then
        printf '%s\n' "${text%"${text##*[![:space:]]}"}" | sed 's/^ *\.\.\. *$/.../' >>"$work/expected"
      fi
    fi
  done <"$doc"
  # Code lines that write into build/.
  while IFS= read -r found; do
    fail "$name:${found%%:*}: writes into build/: ${found#*:}"
  done < <(awk '/^```/ { block = !block; next } block { print NR ":" $0 }' "$doc" |
    grep -E '^[0-9]+:.*(-o|--output|--timeline|--coverage|--junit|of=|>) *build/')
  # Commands.
  for script in $(grep -o 'scripts/[a-z_-]*\.sh' "$doc" | sort -u); do
    [ -f "$source_dir/$script" ] && [ "$script" != scripts/setup.sh ] || continue
    if grep -q '^[^#]*\bcmake\b' "$source_dir/$script" && ! grep -q '^[^#]*scripts/setup\.sh' "$source_dir/$script"; then
      fail "$name: $script builds without its own set-up (scripts/setup.sh)"
    fi
  done
  # The map.
  if [ "$name" = docs/architecture.md ]; then
    for header in "$source_dir"/{sim,emu,tools/boardsim}/*.h; do
      unit=${header#"$source_dir"/}
      grep -q "${unit%.h}[.*]" "$doc" || fail "$name: names no ${unit%.h}"
    done
  fi
  # Figures.
  while IFS= read -r found; do
    key=$(sed 's/^<!-- *\([a-z0-9-]*\) *-->.*/\1/' <<<"$found")
    documented=$(sed 's/^<!--[^>]*-->`\{0,1\}\([^`]*\).*/\1/' <<<"$found" | tr -d ,)
    built=$(probe "$key")
    figures=$((figures + 1))
    [ "$documented" = "$built" ] || fail "$name: figure $key is $documented in the text, $built in the build"
  done < <(grep -o '<!-- *[a-z0-9-]* *-->\(`[^`]*`\|[0-9A-Fa-fx,]*\)' "$doc")
done

[ "$(find "$work/build" -type l | sort)" = "$build_links" ] ||
  fail "an example replaced a file of build/: $(comm -23 <(echo "$build_links") <(find "$work/build" -type l | sort))"
echo "examples: $examples, figures: $figures, failed: $failures"
[ $failures -eq 0 ]
