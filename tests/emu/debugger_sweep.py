# gdb's unwinding checked at the instructions of a whole boot, in gdb's own
# Python (gdb -batch -x debugger_sweep.py), on a boardsim --gdb that waits on
# the port in the environment:
#   SWEEP_PORT      the stub's port
#   SWEEP_EVERY     compare the backtrace at every N-th instruction (0: never)
#   SWEEP_FUNCTIONS "all" or a comma list: the functions whose entry, middle
#                   and return are checked the first time they run
#   SWEEP_LIMIT     stop after this many instructions (0: the whole boot)
# The truth is the call stack the image runner tracks for --profile
# (emu/Profile.h), worked out here from the execution by the same rule: an
# instruction at a function's first byte enters it (at the stack pointer of
# the frame on top, a tail call that replaces it), a frame ends when the stack
# pointer rises above the one it entered with, and a call from the board (its
# return address the board's return trap) starts a stack of its own, which
# gdb's backtrace ends in the board's frame.
#
# Checked:
# - at every N-th instruction and at each checked point: gdb's backtrace is
#   that stack frame for frame (inlined frames aside), every frame named, and
#   it ends in the frame of the board ("Board");
# - at each function's entry and a middle instruction: the caller's frame
#   resumes at the return address the stack holds;
# - at the return of each function: "finish" stops in the caller (or the
#   board) at that return address.
# Prints "SWEEP OK ..." or "SWEEP FAIL ..." lines; gdb's exit code is not used.
import os

import gdb

failures = []
stats = {"steps": 0, "compared": 0, "entry": 0, "middle": 0, "return": 0}


def fail(text):
    if len(failures) < 20:
        print("SWEEP FAIL " + text)
    failures.append(text)


def run(command):
    return gdb.execute(command, to_string=True)


run("set pagination off")
run("set confirm off")
run("set suppress-cli-notifications on")
run("target remote 127.0.0.1:" + os.environ["SWEEP_PORT"])
for line in run("monitor symbols").splitlines():
    if line.startswith("add-symbol-file "):
        run(line)

every = int(os.environ.get("SWEEP_EVERY", "200"))
limit = int(os.environ.get("SWEEP_LIMIT", "0"))
wanted = os.environ.get("SWEEP_FUNCTIONS", "all")
wanted = None if wanted == "all" else set(wanted.split(","))
inferior = gdb.selected_inferior()
word = 8 if gdb.selected_frame().architecture().name().endswith("x86-64") else 4
try:
    trap_low = int(gdb.parse_and_eval("(unsigned long long)&Board"))
except gdb.error:
    fail("monitor symbols loaded no board symbol file")
    raise SystemExit
trap_high = trap_low + 16 + 4096


def in_board(pc):
    return trap_low <= pc < trap_high


def function_block(pc):
    """The block of the function (not an inlined one) that holds pc."""
    try:
        block = gdb.block_for_pc(pc)
    except RuntimeError:
        return None
    while block is not None and block.superblock is not None and not block.superblock.is_static:
        block = block.superblock
    if block is None or block.function is None:
        return None
    return block


def read_word(address):
    return int.from_bytes(bytes(inferior.read_memory(address, word)), "little")


def registers():
    frame = gdb.selected_frame()
    return int(frame.read_register("pc")), int(frame.read_register("sp"))


def gdb_stack():
    """gdb's backtrace: (function start or None, name, pc) of each real frame,
    innermost first, and whether it ended in the board's frame."""
    frames = []
    frame = gdb.newest_frame()
    ends_in_board = False
    while frame is not None:
        pc = frame.pc()
        if in_board(pc):
            ends_in_board = frame.older() is None
            break
        if frame.type() != gdb.INLINE_FRAME:
            try:
                block = frame.block()  # gdb's own choice of the byte that names a caller
                while block.superblock is not None and not block.superblock.is_static:
                    block = block.superblock
            except RuntimeError:
                block = None
            frames.append((block.start if block else None, block.function.name if block else "??", pc))
        frame = frame.older()
    return frames, ends_in_board


# The profile's stack: [function start, entry stack pointer, called by the board]
stack = []


def track(pc, sp):
    while stack and sp > stack[-1][1]:
        stack.pop()
    block = function_block(pc)
    if block is not None and block.start == pc:
        by_board = in_board(read_word(sp))
        if stack and stack[-1][1] == sp:
            stack[-1] = [pc, sp, stack[-1][2] or by_board]
        else:
            stack.append([pc, sp, by_board])
    elif not stack and block is not None:
        stack.append([block.start, sp, True])


def expected_frames():
    """The profile's stack from the last call by the board, innermost first."""
    out = []
    for start, _, by_board in reversed(stack):
        out.append(start)
        if by_board:
            break
    return out


def compare(where):
    stats["compared"] += 1
    frames, ends_in_board = gdb_stack()
    got = [start for start, _, _ in frames]
    want = expected_frames()
    names = [name for _, name, _ in frames]
    if got != want:
        fail("%s: gdb's backtrace %s is not the call stack %s" % (where, names, [hex(s) for s in want]))
        return False
    if "??" in names or not ends_in_board:
        fail("%s: gdb's backtrace %s does not end in the board with every frame named" % (where, names))
        return False
    return True


def caller_resumes_at_return_address(where):
    """Frame 1 (or the board) continues where the stack's return address says."""
    _, sp = registers()
    return_address = read_word(stack[-1][1])
    frame = gdb.newest_frame()
    while frame.older() is not None and frame.type() == gdb.INLINE_FRAME:
        frame = frame.older()
    caller = frame.older()
    if caller is None or caller.pc() != return_address:
        fail("%s: the caller's frame is at %s, the return address is %#x" %
             (where, hex(caller.pc()) if caller else None, return_address))


checked = {}  # function start -> set of "entry", "middle", "return"
# function start -> {address: mnemonic} of its instructions, disassembled once
# (the images' code does not change while they run): asking gdb for the
# instruction at every step cost as much as the step.
mnemonics = {}


def mnemonic_at(block, pc):
    table = mnemonics.get(block.start)
    if table is None:
        architecture = gdb.selected_frame().architecture()
        table = {i["addr"]: (i["asm"].split() or [""])[0] for i in architecture.disassemble(block.start, block.end - 1)}
        mnemonics[block.start] = table
    return table.get(pc, "")


def name_at(pc):
    block = function_block(pc)
    return block.function.name if block else "??"


def wanted_function(block):
    return wanted is None or block.function.name.split("(")[0] in wanted


while not limit or stats["steps"] < limit:
    try:
        pc, sp = registers()
    except gdb.error:
        break
    if not in_board(pc):
        track(pc, sp)
    block = function_block(pc)
    at = "%s at %#x (instruction %d)" % (name_at(pc), pc, stats["steps"])
    finished = False
    if block is not None and wanted_function(block):
        done = checked.setdefault(block.start, set())
        point = None
        if pc == block.start and "entry" not in done:
            point = "entry"
        elif pc >= (block.start + block.end) // 2 and "middle" not in done and pc != block.start:
            point = "middle"
        elif "return" not in done and mnemonic_at(block, pc).startswith("ret"):
            point = "return"
        if point is not None:
            done.add(point)
            stats[point] += 1
            if compare(point + " of " + at):
                caller_resumes_at_return_address(point + " of " + at)
            if point == "return":
                return_address = read_word(sp)
                caller = name_at(return_address) if not in_board(return_address) else "Board"
                run("finish")
                new_pc, new_sp = registers()
                if new_pc != return_address or new_sp != sp + word:
                    fail("finish from the return of %s stopped at %#x (sp %#x), not at %#x in %s" %
                         (at, new_pc, new_sp, return_address, caller))
                finished = True
    if not finished and every and stats["steps"] % every == 0 and not in_board(pc):
        compare("every %d: %s" % (every, at))
    stats["steps"] += 1
    if finished:
        continue
    try:
        run("stepi")
    except gdb.error:
        break

functions = len(checked)
print("SWEEP %s: %d instructions stepped, %d backtraces compared, %d functions (%d entries, %d middles, "
      "%d returns with finish)" % ("FAIL" if failures else "OK", stats["steps"], stats["compared"], functions,
                                   stats["entry"], stats["middle"], stats["return"]))
