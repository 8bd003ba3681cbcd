#!/usr/bin/env bash
# Real debuggers against the image runner's stub: Debian's gdb and lldb in
# batch mode drive scripted sessions on a running boardsim --gdb.
#   debugger_sessions.sh SESSION BOARDSIM BUILD_DIR BOARDS_DIR
# Every wait has a time limit: boardsim itself runs under timeout, and the
# stub ends its wait when the client goes away.
set -u
session=$1
boardsim=$2
build=$3
boards=$4
fail() {
  echo "FAIL ($session): $*"
  [ -f "$work/client" ] && { echo "--- client:"; cat "$work/client"; }
  [ -f "$work/stub.err" ] && { echo "--- boardsim stderr:"; cat "$work/stub.err"; }
  exit 1
}
work=$(mktemp -d)
stub_pid=
cleanup() {
  [ -n "$stub_pid" ] && kill "$stub_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Starts boardsim with --gdb on a free port; sets $port.
start_stub() {
  timeout 120 "$boardsim" "$@" --gdb 0 --color never >"$work/stub.out" 2>"$work/stub.err" &
  stub_pid=$!
  port=
  for _ in $(seq 1 200); do
    port=$(sed -n 's/.*waiting for a debugger on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/stub.err")
    [ -n "$port" ] && return
    kill -0 "$stub_pid" 2>/dev/null || fail "boardsim $* ended before it listened"
    sleep 0.05
  done
  fail "boardsim $* did not start listening"
}

# Waits for boardsim to end; sets $stub_rc.
wait_stub() {
  wait "$stub_pid"
  stub_rc=$?
  stub_pid=
}

# The debug information names the sources by their paths in the checkout: the
# debuggers are told where it is (docs/debugging.md).
checkout=$(dirname "$boards")

run_gdb() {
  timeout 90 gdb -nx -batch -ex 'set pagination off' -ex 'set confirm off' -ex 'set width 0' \
    -ex "directory $checkout" -ex "target remote 127.0.0.1:$port" "$@" >"$work/client" 2>&1
}

# gdb with the symbol file loaded before it connects.
run_gdb_file() {
  local file=$1
  shift
  timeout 90 gdb -nx -batch -ex 'set pagination off' -ex 'set confirm off' -ex 'set width 0' \
    -ex "directory $checkout" -ex "file $file" -ex "target remote 127.0.0.1:$port" "$@" >"$work/client" 2>&1
}

expect_client() {
  grep -qE -- "$1" "$work/client" || fail "the client's output has no /$1/"
}

# The boot under the client printed the log of the same boot without one.
expect_plain_log() {
  diff <("$boardsim" "$@" --color never 2>&1) "$work/stub.out" >"$work/diff" ||
    fail "the log under the client differs from the one without: $(cat "$work/diff")"
}

case $session in
gdb-dxe)
  board=$boards/nic-default.json
  start_stub run "$board" --image
  run_gdb -ex "add-symbol-file $build/debug/BoardConfigDxe.efi -o 0x1000000" \
    -ex 'break GetOnboardMacAddresses' -ex 'continue' \
    -ex 'printf "ARGS %x %x\n", $rcx, $rdx' -ex 'printf "PARAMS %x %x\n", First, Second' \
    -ex "print (void *) &'(anonymous namespace)::kItemTable'" \
    -ex 'break AppendDeviceMac' -ex 'continue' -ex 'bt' \
    -ex 'finish' \
    -ex 'printf "BEFORE %x %x %x\n", $pc, $rsp, $rax' -ex 'stepi' -ex 'printf "AFTER %x\n", $pc' \
    -ex 'reverse-stepi' -ex 'printf "BACK %x %x %x\n", $pc, $rsp, $rax' \
    -ex 'reverse-continue' -ex 'printf "AT %x\n", $pc' \
    -ex 'delete' -ex 'watch -l List[0]' -ex 'continue' -ex 'printf "WATCHED %d\n", List[0]' \
    -ex 'delete' -ex 'monitor board' -ex 'monitor symbols' -ex 'continue'
  wait_stub
  expect_client 'Breakpoint 1, GetOnboardMacAddresses \(First=0x[0-9a-f]+.*, Second=0x[0-9a-f]+.*\) at .*MacCollection.cpp'
  args=$(sed -n 's/^ARGS //p' "$work/client")
  params=$(sed -n 's/^PARAMS //p' "$work/client")
  [ -n "$args" ] && [ "$args" = "$params" ] || fail "the arguments in RCX and RDX ($args) are not First and Second ($params)"
  # A variable of an anonymous namespace, named as gdb names its scope.
  expect_client '^\$1 = \(void \*\) 0x[0-9a-f]+ <\(anonymous namespace\)::kItemTable>$'
  expect_client 'Breakpoint 2, AppendDeviceMac'
  expect_client '#1 +0x[0-9a-f]+ in GetOnboardMacAddresses \(First=.*MacCollection.cpp:174'
  expect_client '^GetOnboardMacAddresses \(.*MacCollection.cpp:17[0-9]$'
  expect_client 'Value returned is \$2 = 0'
  before=$(sed -n 's/^BEFORE //p' "$work/client")
  after=$(sed -n 's/^AFTER //p' "$work/client")
  back=$(sed -n 's/^BACK //p' "$work/client")
  [ -n "$before" ] && [ "$before" = "$back" ] || fail "reverse-stepi came back to \"$back\", not \"$before\""
  [ "${before%% *}" != "$after" ] || fail "stepi did not move the program counter"
  expect_client 'Breakpoint 2, AppendDeviceMac'
  [ "$(grep -c 'Breakpoint 2, AppendDeviceMac' "$work/client")" -ge 2 ] || fail "reverse-continue did not go back to the breakpoint"
  # The count of list A goes from 0 to 1, the first byte of the list the
  # trace shows: "MAC list A (device 1), 1 entry: 01 ...".
  expect_client 'Hardware watchpoint 3: -location List\[0\]'
  expect_client 'Old value = 0 .*'
  expect_client 'New value = 1 .*'
  expect_client '^WATCHED 1$'
  grep -q 'MAC list A (device 1), 1 entry: 01 ' "$work/stub.out" || fail "the trace shows another list A"
  expect_client 'board nic-default, boot 1, phase platform and consumers, DXE processor'
  expect_client "^add-symbol-file $build/debug/BoardConfigDxe.efi -o 0x1000000\$"
  expect_client 'exited normally'
  [ "$stub_rc" -eq 0 ] || fail "boardsim exited $stub_rc"
  expect_plain_log run "$board" --image
  ;;
gdb-pei)
  board=$boards/straps-board7.json
  # The whole log, reads included, must be the one without a debugger.
  start_stub run "$board" --image --gdb-cpu pei --verbose
  # The symbols from the file, placed where the stub says (qOffsets). The
  # strap bytes are read where the board's I2C service writes them: the
  # buffer the module passes (the fifth stack argument of Read, seen at the
  # indirect call, FF /2), once the call returns.
  cat >"$work/pei.gdb" <<'GDB'
show architecture
break DetectBoardStraps
continue
next
step
define read_strap
  while *(unsigned char *)$pc != 0xff || ((*(unsigned char *)($pc + 1) >> 3) & 7) != 2
    stepi
  end
  set $buffer = *(unsigned int *)($esp + 16)
  nexti
  x/1xb $buffer
end
break DetectBoardStraps.cpp:89
continue
read_strap
set $a = *(unsigned char *)$buffer
break DetectBoardStraps.cpp:97
continue
read_strap
printf "STRAPS %x %x\n", $a, *(unsigned char *)$buffer
p $eip
p &gPcdPpiGuid
delete
detach
GDB
  run_gdb_file "$build/debug/BoardConfigPei.pe32" -x "$work/pei.gdb"
  wait_stub
  expect_client 'i386'
  expect_client 'Breakpoint 1, DetectBoardStraps \(PeiServicesIn=0x[0-9a-f]+'
  expect_client 'STRAPS 2e c5'
  expect_client '^40	  VOID \*Smbus = NULL;'
  expect_client '^41	  EFI_PEI_STALL_PPI \*Stall = NULL;'
  expect_client ':	0x2e$'
  expect_client ':	0xc5$'
  expect_client '^\$1 = .* 0xfff8[0-9a-f]+ <DetectBoardStraps'
  # A pointer to a variable is named by the variable, and gdb does not look
  # for a function there.
  expect_client '^\$2 = \(const (struct )?EFI_GUID \*\) 0xfff8[0-9a-f]+ <gPcdPpiGuid>$'
  ! grep -q 'not in symtab' "$work/client" || fail "gdb warned: $(grep 'not in symtab' "$work/client")"
  [ "$stub_rc" -eq 0 ] || fail "boardsim exited $stub_rc after detach"
  expect_plain_log run "$board" --image --verbose
  grep -q 'locate PPI PcdPpi: found' "$work/stub.out" || fail "the log shows no look-ups: not the verbose log"
  ;;
gdb-fault)
  # A driver that writes to its own .rdata: the client stops at the
  # faulting instruction with SIGSEGV, before the boot ends.
  echo '{"name": "write-rdata", "tokens": {"1000": 1}, "platform": []}' >"$work/write-rdata.json"
  start_stub run "$work/write-rdata.json" --dxe-image "$build/MisbehavingDxe.efi"
  run_gdb -ex 'continue' -ex 'monitor fault' -ex 'x/i $pc' -ex 'monitor trace 3' -ex 'continue'
  wait_stub
  expect_client 'Program received signal SIGSEGV'
  expect_client 'write to read-only memory'
  expect_client '=> 0x[0-9a-f]+:.*mov'
  expect_client 'exited with code 07'
  [ "$stub_rc" -eq 7 ] || fail "boardsim exited $stub_rc, not 7 for the image fault"
  # A driver that hangs: the stub's look at every instruction is no effect
  # on the board, so the same rule ends it as without gdb, and continuing
  # after the fault ends the boot at once, with the log of a run without gdb.
  echo '{"name": "hang", "tokens": {"1000": 6}, "platform": []}' >"$work/hang.json"
  start_stub run "$work/hang.json" --dxe-image "$build/MisbehavingDxe.efi"
  run_gdb -ex 'continue' -ex 'monitor fault' -ex 'continue'
  wait_stub
  expect_client 'Program received signal SIGSEGV'
  expect_client 'ran 1000000 blocks of code without touching the board'
  expect_client 'exited with code 07'
  [ "$stub_rc" -eq 7 ] || fail "boardsim exited $stub_rc after the hang"
  expect_plain_log run "$work/hang.json" --dxe-image "$build/MisbehavingDxe.efi"
  ;;
lldb-dxe)
  board=$boards/nic-default.json
  start_stub run "$board" --image
  # lldb reads PDBs on Linux with its own reader, when asked to. The PDB
  # names the sources under its fixed root (docs/debugging.md).
  LLDB_USE_NATIVE_PDB_READER=1 timeout 90 lldb --no-lldbinit --batch \
    -o "settings set target.source-map /board-firmware $checkout" \
    -o "target create $build/BoardConfigDxe.efi" \
    -o "gdb-remote 127.0.0.1:$port" \
    -o 'target modules load --file BoardConfigDxe.efi --slide 0x1000000' \
    -o 'breakpoint set --name GetOnboardMacAddresses' -o 'continue' -o 'register read rcx rdx' \
    -o 'breakpoint set --file MacCollection.cpp --line 172' -o 'continue' -o 'frame variable' -o 'bt' \
    -o 'breakpoint delete --force' -o 'continue' >"$work/client" 2>&1
  wait_stub
  expect_client 'stop reason = breakpoint 1'
  expect_client 'frame #0: 0x[0-9a-f]+ BoardConfigDxe.efi`GetOnboardMacAddresses'
  expect_client 'rcx = 0x0*1040'
  expect_client 'frame #0: 0x[0-9a-f]+ BoardConfigDxe.efi`GetOnboardMacAddresses.* at MacCollection.cpp:1[67][0-9]'
  expect_client '^-> +172[[:space:]]+BusDevFn Bus = 0;'
  expect_client '\(unsigned short\) Bus = '
  expect_client 'exited with status = 0'
  [ "$stub_rc" -eq 0 ] || fail "boardsim exited $stub_rc"
  expect_plain_log run "$board" --image
  ;;
lldb-pei)
  # The module in flash, placed by lldb from the stub's qOffsets.
  board=$boards/straps-board7.json
  start_stub run "$board" --image --gdb-cpu pei
  LLDB_USE_NATIVE_PDB_READER=1 timeout 90 lldb --no-lldbinit --batch \
    -o "settings set target.source-map /board-firmware $checkout" \
    -o "target create $build/BoardConfigPei.pe32" -o "gdb-remote 127.0.0.1:$port" -o 'image list' \
    -o 'breakpoint set --name DetectBoardStraps' -o 'continue' -o 'register read eip esp' \
    -o 'breakpoint delete --force' -o 'continue' >"$work/client" 2>&1
  wait_stub
  expect_client '0xfff7[0-9a-f]{4} .*BoardConfigPei.pe32'
  expect_client 'stop reason = breakpoint 1'
  expect_client 'frame #0: 0xfff8[0-9a-f]{4} BoardConfigPei.pe32`DetectBoardStraps.* at DetectBoardStraps.cpp:40'
  expect_client '^-> +40[[:space:]]+VOID \*Smbus = NULL;'
  expect_client 'eip = 0xfff8'
  expect_client 'exited with status = 0'
  [ "$stub_rc" -eq 0 ] || fail "boardsim exited $stub_rc"
  expect_plain_log run "$board" --image
  # With the DWARF twin and the board's PE/COFF symbol file: a backtrace
  # from inside a function the board called ends in the board, and stepping
  # out of that function stops there.
  start_stub run "$board" --image --gdb-cpu pei
  timeout 90 lldb --no-lldbinit --batch \
    -o "target create $build/debug/BoardConfigPei.pe32" -o "gdb-remote 127.0.0.1:$port" \
    -o "target modules add $build/debug/BoardServicesPei.pe32" \
    -o 'target modules load --file BoardServicesPei.pe32 --slide 0x6feff0' \
    -o 'breakpoint set --name DetectBoardStraps' -o 'continue' -o 'thread step-over' -o 'bt' \
    -o 'breakpoint delete --force' -o 'thread step-out' >"$work/client" 2>&1
  wait_stub
  expect_client 'frame #0: 0xfff8[0-9a-f]{4} BoardConfigPei.pe32`::DetectBoardStraps.* at DetectBoardStraps.cpp:41'
  expect_client 'frame #1: 0x0*700000 BoardServicesPei.pe32`Board \+ 16'
  expect_client 'frame #0: 0x0*700000 BoardServicesPei.pe32`Board \+ 16'
  ! grep -q 'Could not create return address breakpoint' "$work/client" || fail "lldb could not step out"
  ;;
gdb-unwind)
  # Past a function's entry, on the PEI module: the symbols monitor symbols
  # names (the twin and the board's), a function by its plain name, a
  # backtrace that ends in the board, finish back into the board.
  board=$boards/straps-board14.json
  start_stub run "$board" --image --gdb-cpu pei
  cat >"$work/unwind.gdb" <<'GDB'
python
for line in gdb.execute("monitor symbols", to_string=True).splitlines():
    gdb.execute(line)
end
break LocatePeiPpi
break DetectBoardStraps
continue
next
next
bt
delete 1
continue
bt
finish
printf "PC %x\n", $pc
bt
delete
continue
GDB
  run_gdb -x "$work/unwind.gdb"
  wait_stub
  expect_client '^Breakpoint 1 at 0x[0-9a-f]+: LocatePeiPpi. \([0-9]+ locations\)'
  expect_client '^#1 +0x[0-9a-f]+ in Board \(\)$'
  expect_client '^#0 +DetectBoardStraps \('
  expect_client '^PC 700000$'
  expect_client '^#0 +0x0*700000 in Board \(\)$'
  ! grep -q '^#.*?? ()' "$work/client" || fail "a frame has no name"
  expect_client 'exited normally'
  [ "$stub_rc" -eq 0 ] || fail "boardsim exited $stub_rc"
  ;;
gdb-reverse-finish)
  # reverse-finish from inside a function goes back to the call in its
  # caller; a breakpoint at the function's entry stops it there first, as
  # on any target, and a second reverse-finish then steps back to the call.
  board=$boards/nic-default.json
  start_stub run "$board" --image
  # The twin as the program, placed by qOffsets; the board's symbol file
  # comes with the connection (the stub's library list), so backtraces end
  # in Board with no command of the client's.
  run_gdb_file "$build/debug/BoardConfigDxe.efi" \
    -ex 'break AppendDeviceMac' -ex 'continue' -ex 'finish' -ex 'printf "RETURN %x\n", $pc' \
    -ex 'reverse-continue' -ex 'next' -ex 'next' -ex 'reverse-finish' -ex 'printf "AT ENTRY %x\n", $pc' \
    -ex 'reverse-finish' -ex 'printf "CALL %x\n", $pc' -ex 'bt' \
    -ex 'delete' -ex 'stepi' -ex 'next' -ex 'next' -ex 'reverse-finish' -ex 'printf "CALL AGAIN %x\n", $pc' \
    -ex 'continue'
  wait_stub
  expect_client '^AT ENTRY 1003000$' # AppendDeviceMac's entry (the breakpoint)
  # The call instruction just before the return address, in the caller.
  ret=$(sed -n 's/^RETURN \([0-9a-f]*\)$/\1/p' "$work/client")
  call=$(sed -n 's/^CALL \([0-9a-f]*\)$/\1/p' "$work/client")
  [ -n "$ret" ] && [ -n "$call" ] && [ $((0x$ret - 0x$call)) -ge 2 ] && [ $((0x$ret - 0x$call)) -le 7 ] ||
    fail "reverse-finish stopped at ${call:-nothing}, not at the call before ${ret:-?}"
  expect_client "^CALL AGAIN $call\$"
  expect_client '^#0 +0x[0-9a-f]+ in GetOnboardMacAddresses '
  expect_client '^#1 +0x0*a00000 in Board \(\) from .*BoardServicesDxe.elf$'
  ! grep -q '^#.*?? ()' "$work/client" || fail "a frame has no name"
  expect_client 'exited normally'
  [ "$stub_rc" -eq 0 ] || fail "boardsim exited $stub_rc"
  ;;
gdb-entry-registers)
  # A boot is a pure function of its board file and images: the registers
  # at ImageEntry are the same on two runs, and the image handle (RCX) is a
  # cell of the board's DXE service area, not a host address.
  for run in 1 2; do
    start_stub run "$boards/nic-default.json" --image
    run_gdb -ex 'info registers' -ex 'detach'
    wait_stub
    grep -E '^(r[a-z0-9]+|e?flags|[cdefgs]s) ' "$work/client" >"$work/registers.$run"
  done
  [ -s "$work/registers.1" ] || fail "gdb read no registers"
  diff "$work/registers.1" "$work/registers.2" >"$work/diff" || fail "the registers at ImageEntry differ: $(cat "$work/diff")"
  rcx=$(sed -n 's/^rcx  *0x\([0-9a-f]*\).*/\1/p' "$work/registers.1")
  [ -n "$rcx" ] && [ $((16#$rcx)) -ge $((0xA00000)) ] && [ $((16#$rcx)) -lt $((0xA10000)) ] ||
    fail "the image handle 0x$rcx is not in the board's DXE service area"
  ;;
lldb-unwind)
  # lldb with the debug twin's DWARF and call frames on the shipped image
  # (same CodeView record) and the board's symbol file. lldb in batch mode
  # ends the session (killing the boot) once a step leaves it in the board.
  board=$boards/nic-default.json
  start_stub run "$board" --image
  timeout 90 lldb --no-lldbinit --batch \
    -o "target create $build/BoardConfigDxe.efi" -o "target symbols add $build/debug/BoardConfigDxe.efi" \
    -o "gdb-remote 127.0.0.1:$port" -o "target modules add $build/debug/BoardServicesDxe.elf" \
    -o 'target modules load --file BoardServicesDxe.elf --slide 0x9feff0' \
    -o 'breakpoint set --name AppendDeviceMac' -o 'continue' -o 'thread step-over' -o 'bt' -o 'frame variable' \
    -o 'breakpoint delete --force' -o 'thread step-out' -o 'thread step-out' >"$work/client" 2>&1
  wait_stub
  expect_client 'frame #1: 0x[0-9a-f]+ BoardConfigDxe.efi`::GetOnboardMacAddresses'
  expect_client 'frame #2: 0x0*a00000 BoardServicesDxe.elf`Board \+ 16'
  expect_client '\(UINT8\) DeviceNumber = '
  expect_client 'frame #0: 0x[0-9a-f]+ BoardConfigDxe.efi`::GetOnboardMacAddresses.* at MacCollection.cpp:17[0-9]'
  expect_client 'frame #0: 0x0*a00000 BoardServicesDxe.elf`Board \+ 16'
  ! grep -q 'Could not create return address breakpoint' "$work/client" || fail "lldb could not step out"
  ;;
gdb-outer-frames)
  # Outer frames as gdb sees them with the twin as its program (loaded with
  # file, no other command): arguments held in registers a call does not
  # preserve are not shown with the innermost frame's values, arguments kept
  # in preserved registers are shown right, the backtrace goes past the
  # entry function into the board's frame, and info symbol names functions.
  board=$boards/debug-output.json
  start_stub run "$board" --image
  run_gdb_file "$build/debug/BoardConfigDxe.efi" \
    -ex 'printf "ENTRY %x %x\n", $rcx, $rdx' -ex 'break SerialPutChar' -ex 'continue' -ex 'stepi 3' -ex 'bt' \
    -ex 'info symbol ResolvePciLocator' -ex 'info symbol (char *) ResolvePciLocator + 5' \
    -ex "info symbol '(anonymous namespace)::Writer<1>::PutText'" -ex 'info symbol $pc' \
    -ex 'info symbol &DebugChannelTable' -ex 'delete' -ex 'detach'
  wait_stub
  expect_client '^ENTRY a012d0 a01258$'
  # Today's registers would show as DebugPrint (Level=16793937, Format=0x3f8 ...)
  # and ImageEntry (ImageHandle=0x1004151 <LegacySerialChannel+9>, SystemTable=0x3f8).
  expect_client '^#[0-9]+ +0x[0-9a-f]+ in DebugPrint \(Level=(<optimized out>|1125899906842624), Format=(<optimized out>|0x[0-9a-f]+ "QelS3LibPrivateData allocation\\n")\) at '
  expect_client '^#[0-9]+ +0x[0-9a-f]+ in ImageEntry \(ImageHandle=(<optimized out>|0xa012d0), SystemTable=(<optimized out>|0xa01258)\) at '
  # Kept in preserved registers the functions saved: known in every frame.
  expect_client '^#[0-9]+ +0x[0-9a-f]+ in SerialWrite \(Text=0x[0-9a-f]+ "QelS3LibPrivateData allocation\\r\\n", Length=32\) at '
  expect_client '^#[0-9]+ +0x[0-9a-f]+ in DebugPrintToChannels \(Table=0x[0-9a-f]+ <DebugChannelTable>, Level=1125899906842624,'
  expect_client '^#[0-9]+ +0x0*a00000 in Board \(\) from .*BoardServicesDxe.elf$'
  ! grep -q 'past-entry\|Backtrace stopped' "$work/client" || fail "the backtrace stopped early"
  expect_client '^ResolvePciLocator in section \.text of .*BoardConfigDxe.efi$'
  expect_client '^ResolvePciLocator \+ 5 in section \.text'
  expect_client '^\(anonymous namespace\)::Writer<1>::PutText in section \.text'
  expect_client '^\(anonymous namespace\)::SerialReadRegister \+ [0-9]+ in section \.text|^SerialPutChar \+ [0-9]+ in section \.text'
  expect_client '^DebugChannelTable in section \.rdata'
  [ "$stub_rc" -eq 0 ] || fail "boardsim exited $stub_rc after detach"
  # The PEI module the same way: past its entry into the board, and a
  # function of C linkage (IA-32 decorates it with an underscore) by name.
  start_stub run "$boards/straps-board7.json" --image --gdb-cpu pei
  run_gdb_file "$build/debug/BoardConfigPei.pe32" -ex 'break LocatePeiPpi' -ex 'continue' -ex 'bt' \
    -ex 'info symbol BoardConfigPeiEntry' -ex 'info symbol DetectBoardStraps' -ex 'delete' -ex 'detach'
  wait_stub
  expect_client '^#0 +LocatePeiPpi \('
  expect_client '^#1 +(0x[0-9a-f]+ in )?BoardConfigPeiEntry \('
  expect_client '^#2 +0x0*700000 in Board \(\) from .*BoardServicesPei.elf$'
  expect_client '^BoardConfigPeiEntry in section \.text'
  expect_client '^DetectBoardStraps in section \.text'
  [ "$stub_rc" -eq 0 ] || fail "boardsim exited $stub_rc after detach"
  ;;
lldb-outer-frames)
  # lldb alike: the twin's frames mark the registers a call does not
  # preserve, so an outer frame's argument is unavailable or right.
  board=$boards/debug-output.json
  start_stub run "$board" --image
  timeout 90 lldb --no-lldbinit --batch \
    -o "target create $build/BoardConfigDxe.efi" -o "target symbols add $build/debug/BoardConfigDxe.efi" \
    -o "gdb-remote 127.0.0.1:$port" -o "target modules add $build/debug/BoardServicesDxe.elf" \
    -o 'target modules load --file BoardServicesDxe.elf --slide 0x9feff0' \
    -o 'breakpoint set --name SerialPutChar' -o 'continue' -o 'thread step-inst' -o 'thread step-inst' \
    -o 'thread step-inst' -o 'bt' -o 'breakpoint delete --force' -o 'process detach' >"$work/client" 2>&1
  wait_stub
  expect_client 'frame #[0-9]+: 0x[0-9a-f]+ BoardConfigDxe.efi`::DebugPrint\(Level=(<unavailable>|1125899906842624), Format=(<unavailable>|0x[0-9a-f]+ "QelS3LibPrivateData allocation\\n")\) at '
  expect_client 'frame #[0-9]+: 0x[0-9a-f]+ BoardConfigDxe.efi`::ImageEntry\(ImageHandle=(<unavailable>|0x0*a012d0), SystemTable=(<unavailable>|0x0*a01258)\) at '
  expect_client 'frame #[0-9]+: 0x[0-9a-f]+ BoardConfigDxe.efi`::SerialWrite\(Text="QelS3LibPrivateData allocation\\r\\n", Length=32\) at '
  expect_client 'frame #[0-9]+: 0x0*a00000 BoardServicesDxe.elf`Board \+ 16'
  [ "$stub_rc" -eq 0 ] || fail "boardsim exited $stub_rc after detach"
  ;;
lldb-register-roles)
  # lldb knows the stack pointer, the frame pointer and the program counter
  # by the roles the target description gives them (gdb by their names): at
  # a function's first instruction on each processor, sp, fp and pc are
  # rsp, rbp and rip (esp, ebp, eip), and lldb's own unwinding from the
  # image's PDB, without the twin's call frames, finds the caller at the
  # return address on top of that stack.
  for processor in dxe pei; do
    if [ $processor = dxe ]; then
      board=$boards/nic-default.json image=$build/BoardConfigDxe.efi function=AppendDeviceMac
      names="rsp rbp rip" width=8 extra=() board_side=()
    else
      # Called by the board: lldb shows the return into the board as a
      # frame when it has the board's symbol file.
      board=$boards/straps-board7.json image=$build/BoardConfigPei.pe32 function=DetectBoardStraps
      names="esp ebp eip" width=4 extra=(--gdb-cpu pei)
      board_side=(-o "target modules add $build/debug/BoardServicesPei.pe32"
                  -o 'target modules load --file BoardServicesPei.pe32 --slide 0x6feff0')
    fi
    start_stub run "$board" --image "${extra[@]}"
    LLDB_USE_NATIVE_PDB_READER=1 timeout 90 lldb --no-lldbinit --batch \
      -o 'settings set target.skip-prologue false' -o "target create $image" -o "gdb-remote 127.0.0.1:$port" \
      "${board_side[@]}" -o "breakpoint set --name $function" -o 'continue' -o 'register read sp fp pc' -o "register read $names" \
      -o "memory read --format x --size $width --count 1 \$${names%% *}" -o 'bt 2' \
      -o 'breakpoint delete --force' -o 'continue' >"$work/client" 2>&1
    wait_stub
    expect_client "stop reason = breakpoint 1"
    # The lines of each command, up to the next prompt.
    answer() { awk -v c="(lldb) $1" '$0 == c { on = 1; next } /^\(lldb\) / { on = 0 } on' "$work/client"; }
    by_role=$(answer 'register read sp fp pc')
    by_name=$(answer "register read $names")
    [ -n "$by_name" ] && [ "$(echo "$by_name" | awk '{ print $1 }' | xargs)" = "$names" ] ||
      fail "$processor: lldb read no $names"
    [ "$by_role" = "$by_name" ] || fail "$processor: sp fp pc read as
$by_role
and not as $names:
$by_name"
    top=$(answer "memory read --format x --size $width --count 1 \$${names%% *}" | sed -n 's/^0x[0-9a-f]*: \(0x[0-9a-f]*\).*/\1/p')
    caller=$(answer 'bt 2' | sed -n 's/^ *frame #1: \(0x[0-9a-f]*\).*/\1/p')
    [ -n "$top" ] && [ $((top)) -ne 0 ] && [ $((caller)) -eq $((top)) ] ||
      fail "$processor: lldb's frame #1 is at ${caller:-nothing}, not at the return address ${top:-?} on the stack"
    [ "$stub_rc" -eq 0 ] || fail "$processor: boardsim exited $stub_rc"
  done
  ;;
*) fail "no session $session" ;;
esac
echo "PASS ($session)"
