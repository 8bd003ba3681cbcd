#!/usr/bin/env python3
"""The debugger stub on the wire, where gdb and lldb never go: malformed,
oversized and out-of-order packets, the interrupt byte while the guest runs,
going back past the start, and a client that goes away. Every case must end
in an answer or a closed connection, and boardsim must finish its boot with
the log it prints without a debugger.

    gdb_protocol.py BOARDSIM BUILD_DIR BOARDS_DIR
"""
import os
import re
import socket
import subprocess
import sys
import tempfile

import stub_process

BOARDSIM, BUILD, BOARDS = sys.argv[1:4]
TIMEOUT = 30


def fail(what):
    print("FAIL: " + what)
    sys.exit(1)


def frame(payload: bytes) -> bytes:
    return b"$" + payload + b"#" + ("%02x" % (sum(payload) & 0xFF)).encode()


class Stub:
    """boardsim run BOARD --gdb 0 and a raw connection to it."""

    def __init__(self, *args):
        self.proc, self.err, port = stub_process.start(BOARDSIM, args)
        if port is None and self.proc.poll() is not None:
            fail("boardsim ended before it listened")
        if port is None:
            fail("boardsim did not listen")
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buffer = b""

    def send(self, raw: bytes):
        self.sock.sendall(raw)

    def reply(self) -> bytes:
        """The next packet, acknowledged; acknowledgements before it are dropped."""
        while True:
            m = re.search(rb"\$([^#]*)#[0-9a-f]{2}", self.buffer)
            if m:
                self.buffer = self.buffer[m.end():]
                self.send(b"+")
                return m.group(1)
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk

    def ask(self, payload: bytes) -> bytes:
        self.send(frame(payload))
        return self.reply()

    def finish(self):
        """Closes the connection and returns boardsim's exit code and log."""
        self.sock.close()
        out, _ = self.proc.communicate(timeout=TIMEOUT)
        return self.proc.returncode, out


def plain_log(*args):
    return subprocess.run([BOARDSIM, *args, "--color", "never"], stdout=subprocess.PIPE, timeout=TIMEOUT).stdout


board = os.path.join(BOARDS, "nic-default.json")

# ---- Bad input, then a client that goes away while the guest is stopped.
stub = Stub("run", board, "--image")
stub.send(b"garbage+-")
stub.send(b"$g#00")  # a wrong checksum is refused with '-'
stub.sock.settimeout(TIMEOUT)
got = b""
while b"-" not in got:
    got += stub.sock.recv(16)
if stub.ask(b"?")[:3] != b"T05":
    fail("the first stop is not a SIGTRAP stop")
cases = [
    (b"m", b"E01"), (b"mzz,4", b"E01"), (b"m10000000000000000,4", b"E01"), (b"m0,4", b"E14"),
    (b"p9999", b"E01"), (b"P0=12", b"E01"), (b"X1,1:", b"E01"), (b"M10401080,2:zz", b"E01"),
    (b"Z9,0,1", b""), (b"Z2,10000000,0", b"E01"), (b"qXfer:features:read:other.xml:0,10", b"E00"),
    (b"qXfer:features:read:target.xml:zz", b"E00"), (b"vCont;x", b"E01"), (b"unknown", b""),
    (b"M1001000,1:00", b"E14"),  # the driver's code stays as it is
]
for packet, expected in cases:
    answer = stub.ask(packet)
    if answer != expected:
        fail("%r answered %r, expected %r" % (packet, answer, expected))
xml = stub.ask(b"qXfer:features:read:target.xml:0,3fff")
if not xml.startswith(b"l<?xml") or b"i386:x86-64" not in xml or b'name="cr4"' not in xml:
    fail("the target description is not the x86-64 one: %r" % xml[:80])
if stub.ask(b"bs")[:3] != b"T05" or b"replaylog:begin" not in stub.ask(b"?"):
    fail("a step back from the first instruction does not say the history begins there")
# A watchpoint on a device window (the ECAM window): the PCI configuration
# stores of the driver stop the client, with the address.
stop = stub.ask(b"c") if stub.ask(b"Z4,e00000c4,4") == b"OK" else b""
if not stop.startswith(b"T05") or b"awatch:e00000c4;" not in stop:
    fail("an access watchpoint on the ECAM window does not stop the driver")
if stub.ask(b"z4,e00000c4,4") != b"OK":
    fail("the watchpoint cannot be removed")
stub.send(b"$" + b"a" * 0x5000 + b"#00")  # longer than the PacketSize offered: disconnected
stub.sock.settimeout(TIMEOUT)
try:
    while stub.sock.recv(4096):
        pass
except ConnectionResetError:
    pass
rc, log = stub.finish()
if rc != 0 or log != plain_log("run", board, "--image"):
    fail("after the client went away the boot did not end as without a debugger (exit %d)" % rc)

# ---- Ctrl-C stops a running guest: a driver that hangs.
with tempfile.NamedTemporaryFile("w", suffix=".json") as hang:
    hang.write('{"name": "hang", "tokens": {"1000": 6}, "platform": []}')
    hang.flush()
    stub = Stub("run", hang.name, "--dxe-image", os.path.join(BUILD, "MisbehavingDxe.efi"))
    stub.ask(b"QStartNoAckMode")
    # The interrupt right behind the continue: the driver is then in its
    # loop of a million blocks, far from the end the runner gives a hang.
    stub.send(frame(b"c") + b"\x03")
    answer = stub.reply()
    if answer is None or not answer.startswith(b"T02"):
        fail("Ctrl-C gave %r, not a SIGINT stop" % answer)
    # Going back from there and forth again.
    pc_before = stub.ask(b"p10")
    if stub.ask(b"bs")[:3] != b"T05" or stub.ask(b"s")[:3] != b"T05" or stub.ask(b"p10") != pc_before:
        fail("a step back and a step forward do not return to the same place")
    if stub.ask(b"D") != b"OK":
        fail("detach is not acknowledged")
    rc, _ = stub.finish()
    if rc != 7:
        fail("the hanging driver ended with %d, not an image fault" % rc)

# ---- Watchpoints stop at every access that touches a watched byte, whatever
# its width and wherever it starts, and also when the code that makes the
# access ran (and was translated) before the watch was set. On the default
# board MemZero clears 0x104019c0-0x104019c7 with one 8-byte store, and the
# instruction before 0x1002ca4 reads the driver's variable at 0x10050e0 more
# than once.
watch_cases = [
    # (packets before the continue, the stop reply it must give)
    ([b"Z2,104019c4,1"], b"T05watch:104019c4;"),  # inside a store that starts below
    ([b"Z2,104019c2,4"], b"T05watch:104019c2;"),  # a watch that the store covers
    ([b"Z2,104019c6,4"], b"T05watch:104019c6;"),  # across the store's end
    # Stopped after the read ran once without any watch: the next read.
    ([b"Z0,1002ca4,1", b"c", b"z0,1002ca4,1", b"Z3,10050e0,1"], b"T05rwatch:10050e0;"),
    ([b"Z0,1002ca4,1", b"c", b"z0,1002ca4,1", b"Z4,10050e3,1"], b"T05awatch:10050e3;"),
]
for packets, expected in watch_cases:
    stub = Stub("--image")
    stub.ask(b"?")
    for packet in packets:
        if stub.ask(packet)[:3] not in (b"OK", b"T05"):
            fail("%r was refused" % packet)
    answer = stub.ask(b"c")
    if answer is None or not answer.startswith(b"T05") or expected[3:] not in answer:
        fail("after %r the continue gave %r, not %r" % (packets, answer, expected))
    stub.ask(b"D")
    stub.finish()

def misbehaving(mode, *more):
    """A board file for the misbehaving driver in MODE, and the arguments that boot it."""
    f = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    f.write('{"name": "misbehaving-%d", "tokens": {"1000": %d}, "platform": []}' % (mode, mode))
    f.close()
    return ["run", f.name, "--dxe-image", os.path.join(BUILD, "MisbehavingDxe.efi"), *more]


def continue_to_end(stub):
    """Continues past every stop (faults included) until the run ends; the last answer."""
    answer = b""
    for _ in range(10):
        answer = stub.ask(b"c")
        if answer is None or answer[:1] in (b"W", b"X"):
            return answer
    return answer


# ---- The stub watches, it does not take part: every misbehaviour of the
# fixtures ends the same way, log and JSON byte for byte, with a client that
# continues through it, with one that goes away at once, and without one.
pei_args = ["run", os.path.join(BOARDS, "straps-board7.json"), "--pei-image", os.path.join(BUILD, "MisbehavingPei.te")]
runs = [(misbehaving(mode), []) for mode in range(1, 12)] + [(pei_args, ["--gdb-cpu", "pei"])]
for args, debugged in runs:
    for form in ([], ["--json"]):
        plain = subprocess.run([BOARDSIM, *args, *form, "--color", "never"], stdout=subprocess.PIPE, timeout=TIMEOUT)
        for client in ("continues", "goes away"):
            stub = Stub(*args, *form, *debugged)
            if client == "continues":
                end = continue_to_end(stub)
                if end != b"W%02x" % plain.returncode:
                    fail("%s: the client heard %r at the end, not the exit %d" % (" ".join(args), end, plain.returncode))
            rc, log = stub.finish()
            if rc != plain.returncode or log != plain.stdout:
                fail("%s %s under a client that %s: exit %d and a log that differs from the run without one "
                     "(exit %d):\n%s\n---\n%s" % (" ".join(args), " ".join(form), client, rc, plain.returncode,
                                                  log.decode()[-400:], plain.stdout.decode()[-400:]))

# ---- A client that cannot drive the stub astray.
stub = Stub(*misbehaving(6))
stub.ask(b"QStartNoAckMode")
first = stub.ask(b"?")
for number in (b"06:", b"07:", b"10:"):  # RBP, RSP, RIP as the target description numbers them
    if number not in first:
        fail("the stop reply %r does not carry register %r" % (first, number))
# Packets sent while the driver runs are dropped: only the interrupt counts.
# Without that, the stale kill would end boardsim at the next stop.
stub.send(frame(b"c") + frame(b"k") + frame(b"M10401080,1:ff") + b"\x03" + b"$M1040")
if not (stub.reply() or b"").startswith(b"T02"):
    fail("the interrupt behind packets sent while the driver ran did not stop it")
if not stub.ask(b"?").startswith(b"T02"):
    fail("a packet sent while the driver ran was answered as a command")
# Bounded breakpoints and watchpoints: an error past the bound.
for number in range(64):
    if stub.ask(b"Z2,%x,1" % (0x10500000 + number)) != b"OK":
        fail("watchpoint %d refused" % number)
if stub.ask(b"Z2,10600000,1") != b"E1c":
    fail("a watchpoint past the bound was not refused")
stub.send(b"".join(frame(b"Z0,%x,1" % (0x20000000 + number)) for number in range(4096)))
for number in range(4096):
    if stub.reply() != b"OK":
        fail("breakpoint %d refused" % number)
if stub.ask(b"Z1,30000000,1") != b"E1c" or stub.ask(b"z0,20000000,1") != b"OK" or stub.ask(b"Z1,30000000,1") != b"OK":
    fail("the bound on breakpoints does not hold, or a removed one does not make room")
rc, _ = stub.finish()
if rc != 7:
    fail("the hanging driver ended with %d after the client left" % rc)

# Stop reasons: swbreak for Z0, hwbreak for Z1, to a client that understands them.
stub = Stub("run", board, "--image")
stub.ask(b"qSupported:swbreak+;hwbreak+")
pc = stub.ask(b"p10")
stub.ask(b"s")
for kind, reason in ((b"0", b"swbreak:;"), (b"1", b"hwbreak:;")):
    address = b"%x" % int.from_bytes(bytes.fromhex(pc.decode()), "little")
    if stub.ask(b"Z" + kind + b"," + address + b",1") != b"OK":
        fail("Z%s refused" % kind.decode())
    stop = stub.ask(b"bc")
    if reason not in stop:
        fail("a stop at a Z%s breakpoint says %r, without %r" % (kind.decode(), stop, reason))
    stub.ask(b"z" + kind + b"," + address + b",1")
    stub.ask(b"s")
# After the end of the run, corrupt packets are still refused with '-'.
if continue_to_end(stub) != b"W00":
    fail("the run did not end normally")
stub.send(b"$X}#d5")
stub.sock.settimeout(TIMEOUT)
if stub.sock.recv(1) != b"-":
    fail("a packet that ends in an escape was not refused after the run ended")
if stub.ask(b"c") != b"W00":
    fail("continuing after the end does not repeat the end")
rc, log = stub.finish()
if rc != 0 or log != plain_log("run", board, "--image"):
    fail("the boot did not end as without a debugger")

# ---- monitor trace prints lines exactly as the log prints them: addresses
# outside board RAM reconciled, no line ends of the firmware's own.
trap_board = os.path.join(BOARDS, "debug-trap-no-buffer.json")
stub = Stub("run", trap_board, "--image")
stub.ask(b"QStartNoAckMode")
stub.ask(b"Z2,10001040,1")  # the first pool buffer, written after the first trap write
if not stub.ask(b"c").startswith(b"T05"):
    fail("the watchpoint on the first pool buffer did not stop the driver")
shown = bytes.fromhex(stub.ask(b"qRcmd," + b"trace 6".hex().encode()).decode())
stub.ask(b"z2,10001040,1")
continue_to_end(stub)
rc, log = stub.finish()
lines = shown.split(b"\n")
if lines[-1] != b"" or b"\r" in shown or b"trap write EDX=0xC0BF99CC EAX=(outside board RAM)" not in shown:
    fail("monitor trace printed %r" % shown)
if b"\n".join(lines[:-1]) not in log:
    fail("monitor trace printed lines the log does not have:\n%s" % shown.decode())

# ---- Going back honours the client's changes: a register, memory and a
# resumption elsewhere are replayed where the client made them.
stub = Stub("run", board, "--image")
stub.ask(b"QStartNoAckMode")
pcs = [stub.ask(b"p10")]
for _ in range(2):
    stub.ask(b"s")
    pcs.append(stub.ask(b"p10"))
# At instruction 2: go on at the first instruction's address instead.
address = int.from_bytes(bytes.fromhex(pcs[0].decode()), "little")
stub.ask(b"s%x" % address)
if stub.ask(b"p10") != pcs[0]:
    fail("s ADDR did not go on at ADDR")
stub.ask(b"s")
stub.ask(b"bs")
if stub.ask(b"p10") != pcs[0]:
    fail("a step back after s ADDR lands in the execution without it")
# A register and memory: changed at the start of the history, then two
# steps and back to the start.
stub = Stub("run", board, "--image")
stub.ask(b"QStartNoAckMode")
rsp = int.from_bytes(bytes.fromhex(stub.ask(b"p7").decode()), "little")
magic = b"8877665544332211"
spot = b"%x" % (rsp - 0x200)
if stub.ask(b"P0=" + magic) != b"OK" or stub.ask(b"M" + spot + b",4:deadbeef") != b"OK":
    fail("the writes were refused")
stub.ask(b"s")
stub.ask(b"s")
if b"replaylog:begin" not in stub.ask(b"bc"):
    fail("reverse-continue with no breakpoint did not go back to the start")
if stub.ask(b"p0") != magic or stub.ask(b"m" + spot + b",4") != b"deadbeef":
    fail("going back lands in the execution without the client's writes")
rc, log = stub.finish()

# The profile, the coverage and the timeline of a run that went back show
# the boot as it last ran: those of the run without a debugger. Going back
# step by step, to a breakpoint and to the start, and from the end of a wait
# long enough for checkpoints (which would run instructions again that the
# watchers saw).
work = tempfile.mkdtemp()
sessions = [
    (["run", board], [b"s"] * 30 + [b"bs"] * 10 + [b"s"] * 5 + [b"bc"] + [b"s"] * 3),
    (["run", os.path.join(BOARDS, "limits-legacy-serial-timeout.json")],
     [b"Z0,a00000,1", b"c"] + [b"bs"] * 5 + [b"z0,a00000,1"]),
]
for number, (args, packets) in enumerate(sessions):
    def watched(tag):
        return args + ["--image", "--profile", "--json", "--coverage", os.path.join(work, tag + ".info"),
                       "--timeline", os.path.join(work, tag + ".trace.json")]

    plain = plain_log(*watched("plain%d" % number))
    stub = Stub(*watched("debugged%d" % number))
    for packet in packets:
        stub.ask(packet)
    rc, debugged = stub.finish()
    if debugged != plain:
        fail("after going back the profile (or the log) of %s differs from the run without a debugger" % args[1])
    for name in ("%s.info", "%s.trace.json"):
        with open(os.path.join(work, name % ("plain%d" % number)), "rb") as a, \
                open(os.path.join(work, name % ("debugged%d" % number)), "rb") as b:
            if a.read() != b.read():
                fail("after going back the %s of %s differs from the run without a debugger" % (name[3:], args[1]))

print("PASS")
