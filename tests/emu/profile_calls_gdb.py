# The calls of every function of one processor's image counted by gdb, in
# gdb's own Python (gdb -batch -x profile_calls_gdb.py), on a boardsim --gdb
# that waits on the port in the environment:
#   CALLS_PORT  the stub's port
#   CALLS_OUT   the JSON file to write
# A breakpoint at each function's first instruction counts every arrival
# there, however the function was entered: a call, a tail jump, a call from
# the board. An arrival that is not a call is a jump inside the function back
# to its own first instruction (a loop, or the function tail-calling itself,
# which is the same jump): every branch of a function whose target is its
# first instruction has a breakpoint too, and when that branch is taken the
# arrival it makes is counted as a loop. Calls = arrivals - loops.
# The JSON: {"functions": [{"address", "names", "arrivals", "loops"}],
# "first": the function the client found the processor stopped at}.
import json
import os
import re

import gdb


def run(command):
    return gdb.execute(command, to_string=True)


run("set pagination off")
run("set confirm off")
run("set suppress-cli-notifications on")
run("target remote 127.0.0.1:" + os.environ["CALLS_PORT"])
twin = None
for line in run("monitor symbols").splitlines():
    if line.startswith("add-symbol-file "):
        run(line)
        if "BoardServices" not in line:
            twin = line.split()[1]

# The functions: the twin's minimal symbols in .text, by address (functions
# the linker folded into one body share one).
names = {}
current = None
for line in run("maint print msymbols").splitlines():
    if line.startswith("Object file "):
        current = line[len("Object file "):].rstrip(":")
        continue
    m = re.match(r"\[\s*\d+\] [Tt] (0x[0-9a-f]+) (.*) section \.text$", line)
    if m and current == twin:
        names.setdefault(int(m.group(1), 16), []).append(m.group(2))

arrivals = {address: 0 for address in names}
loops = {address: 0 for address in names}
frame = gdb.selected_frame()
architecture = frame.architecture()
x64 = architecture.name().endswith("x86-64")
first = int(frame.pc())


class Entry(gdb.Breakpoint):
    def __init__(self, address):
        super().__init__("*%#x" % address, internal=True)
        self.address = address

    def stop(self):
        arrivals[self.address] += 1
        return False


def flags():
    value = int(gdb.parse_and_eval("$eflags"))
    return {name: bool(value >> bit & 1) for name, bit in (("c", 0), ("p", 2), ("z", 6), ("s", 7), ("o", 11))}


def taken(mnemonic):
    """Whether the branch mnemonic at the stop will jump, from the flags (and the count register)."""
    if mnemonic.startswith("jmp"):
        return True
    counter = int(gdb.parse_and_eval("$rcx" if x64 else "$ecx"))
    if mnemonic in ("jrcxz", "jecxz", "jcxz"):
        return counter == 0
    f = flags()
    if mnemonic.startswith("loop"):
        more = counter - 1 != 0
        return more and (mnemonic in ("loop", "loopl", "loopq") or
                         (mnemonic in ("loope", "loopz") and f["z"]) or (mnemonic in ("loopne", "loopnz") and not f["z"]))
    conditions = {
        "o": f["o"], "no": not f["o"], "b": f["c"], "c": f["c"], "nae": f["c"], "ae": not f["c"], "nb": not f["c"],
        "nc": not f["c"], "e": f["z"], "z": f["z"], "ne": not f["z"], "nz": not f["z"], "be": f["c"] or f["z"],
        "na": f["c"] or f["z"], "a": not f["c"] and not f["z"], "nbe": not f["c"] and not f["z"], "s": f["s"],
        "ns": not f["s"], "p": f["p"], "pe": f["p"], "np": not f["p"], "po": not f["p"], "l": f["s"] != f["o"],
        "nge": f["s"] != f["o"], "ge": f["s"] == f["o"], "nl": f["s"] == f["o"],
        "le": f["z"] or f["s"] != f["o"], "ng": f["z"] or f["s"] != f["o"],
        "g": not f["z"] and f["s"] == f["o"], "nle": not f["z"] and f["s"] == f["o"],
    }
    condition = conditions.get(mnemonic[1:])
    if condition is None:
        raise gdb.GdbError("no condition known for " + mnemonic)
    return condition


class LoopBack(gdb.Breakpoint):
    """A branch of a function to the function's own first instruction."""

    def __init__(self, address, function, mnemonic):
        super().__init__("*%#x" % address, internal=True)
        self.function = function
        self.mnemonic = mnemonic

    def stop(self):
        if taken(self.mnemonic):
            loops[self.function] += 1
        return False


starts = sorted(names)
loop_branches = 0
for index, start in enumerate(starts):
    Entry(start)
    # Up to the next function (the last one: to the end of its block).
    if index + 1 < len(starts):
        end = starts[index + 1]
    else:
        block = gdb.block_for_pc(start)
        end = block.end if block is not None else start + 1
    for instruction in architecture.disassemble(start, end - 1):
        words = instruction["asm"].split()
        if len(words) >= 2 and (words[0][0] == "j" or words[0].startswith("loop")):
            target = re.match(r"\*?(0x[0-9a-f]+)", words[1])
            if target and not words[1].startswith("*") and int(target.group(1), 16) == start:
                LoopBack(instruction["addr"], start, words[0])
                loop_branches += 1

try:
    run("continue")
except gdb.error:
    pass  # the run ended

# The client found the processor before the first instruction of its entry:
# that arrival was made before any breakpoint could see it.
if first in arrivals:
    arrivals[first] += 1
with open(os.environ["CALLS_OUT"], "w") as out:
    json.dump({"functions": [{"address": a, "names": names[a], "arrivals": arrivals[a], "loops": loops[a]}
                             for a in starts], "first": first, "loop_branches": loop_branches}, out)
