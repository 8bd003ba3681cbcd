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
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(["timeout", "120", BOARDSIM, *args, "--gdb", "0", "--color", "never"],
                                     stdout=subprocess.PIPE, stderr=self.err)
        port = None
        for _ in range(400):
            self.err.seek(0)
            m = re.search(rb"waiting for a debugger on 127\.0\.0\.1:(\d+)", self.err.read())
            if m:
                port = int(m.group(1))
                break
            if self.proc.poll() is not None:
                fail("boardsim ended before it listened")
            subprocess.run(["sleep", "0.05"])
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
if stub.ask(b"Z4,e00000c4,4") != b"OK" or not stub.ask(b"c").startswith(b"T05awatch:e00000c4;"):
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
    if answer is None or not answer.startswith(expected):
        fail("after %r the continue gave %r, not %r" % (packets, answer, expected))
    stub.ask(b"D")
    stub.finish()

print("PASS")
