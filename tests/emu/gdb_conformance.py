#!/usr/bin/env python3
"""The debugger stub held to the GDB remote protocol, packet by packet.

A client of our own that speaks the raw protocol over a real socket, so that
no debugger's habits hide anything, drives boardsim --gdb through a table:
one row per case, every packet the stub answers (its qSupported features and
every entry of its command table), with the edge values of each request, in
ack and no-ack mode, while the processor stands, while it runs (where only
the interrupt byte counts) and after the boot ended; the monitor commands
with their arguments at their bounds; going back with the client's changes
in the history, on both processors and across the end of a boot.

Each row names the reply form the GDB manual's "Remote Protocol" appendix
gives for the packet (FORMS below) and checks the reply has it; where the
stub chooses (error numbers, limits, texts), docs/debugging.md says what it
chooses and the row checks exactly that.

    gdb_conformance.py BOARDSIM BUILD_DIR BOARDS_DIR
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import traceback
import xml.etree.ElementTree as ElementTree

import stub_process

BOARDSIM, BUILD, BOARDS = sys.argv[1:4]
BUILD = os.path.realpath(BUILD)  # as boardsim names the files beside it
TIMEOUT = 30
QUIET = 0.3  # how long "nothing comes back" is watched for

# The reply forms of the protocol's documentation, by the names the rows use.
FORMS = {
    "OK": rb"OK",
    "E NN": rb"E[0-9a-fA-F]{2}",
    "empty": rb"",  # the packet is not supported
    "XX...": rb"(?:[0-9a-f]{2})*",  # hex bytes: memory, registers, monitor output
    "T AA n:r;...": rb"T[0-9a-f]{2}(?:[0-9a-zA-Z]+:[^;]*;)*",
    "W AA": rb"W[0-9a-f]{2}",
    "X AA": rb"X[0-9a-f]{2}",
    "qXfer l": rb"l.*",
    "qXfer m": rb"m.*",
    "qSupported": rb"[^;=+\-?]+(?:=[^;]*|[+\-?])(?:;[^;=+\-?]+(?:=[^;]*|[+\-?]))*",
    "QC": rb"QC[0-9a-f]+",
    "m thread-ids": rb"m[0-9a-f]+(?:,[0-9a-f]+)*",
    "l": rb"l",
    "0 or 1": rb"[01]",
    "qOffsets": rb"Text=[0-9a-f]+;Data=[0-9a-f]+(?:;Bss=[0-9a-f]+)?",
    "vCont actions": rb"vCont(?:;[a-zA-Z])*",
    "qRcmd": rb"OK|(?:[0-9a-f]{2})+",
}

failures = []
rows = 0


def row(name, got, form, expect=None):
    """One row: GOT has the documented FORM and, where given, is EXPECT (bytes,
    a compiled pattern, or a test of the reply)."""
    global rows
    rows += 1
    ok = got is not None and re.fullmatch(FORMS[form], got, re.S) is not None
    if ok and expect is not None:
        if isinstance(expect, bytes):
            ok = got == expect
        elif isinstance(expect, re.Pattern):
            ok = expect.fullmatch(got) is not None
        else:
            ok = bool(expect(got))
    if not ok:
        shown = got if got is None or len(got) < 200 else got[:200] + b"..."
        failures.append("%s: %r (form %s, expected %r)" % (name, shown, form, expect))


def fact(name, ok):
    """A row whose check is not one reply (silence, a closed connection, an exit code)."""
    global rows
    rows += 1
    if not ok:
        failures.append(name)


def frame(payload: bytes) -> bytes:
    return b"$" + payload + b"#" + b"%02x" % (sum(payload) & 0xFF)


def hexle(value: int, size: int) -> bytes:
    return value.to_bytes(size, "little").hex().encode()


def unhexle(text: bytes) -> int:
    return int.from_bytes(bytes.fromhex(text.decode()), "little")


class Wire:
    """boardsim --gdb 0 with ARGS, and a raw connection to it."""

    def __init__(self, *args):
        self.args = args
        self.proc, self.err, port = stub_process.start(BOARDSIM, args)
        if port is None:
            print("FAIL: boardsim %s did not listen" % " ".join(args))
            sys.exit(1)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # a '+' and the next packet, at once
        self.buffer = b""
        self.acks = True
        self.last = b""  # the last reply's frame, as sent

    def send(self, raw: bytes):
        self.sock.sendall(raw)

    def fill(self, timeout=TIMEOUT) -> bool:
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            chunk = b""
        finally:
            self.sock.settimeout(TIMEOUT)
        if not chunk:
            raise EOFError
        self.buffer += chunk
        return True

    def frame_in(self):
        """The next reply: (the bytes before it, its payload unescaped); None at the end."""
        try:
            while True:
                m = re.search(rb"\$([^#]*)#([0-9a-f]{2})", self.buffer, re.S)
                if m:
                    break
                self.fill()
        except EOFError:
            return None
        before, raw = self.buffer[:m.start()], m.group(1)
        self.last = self.buffer[m.start():m.end()]
        self.buffer = self.buffer[m.end():]
        if sum(raw) & 0xFF != int(m.group(2), 16) or re.search(rb"\*", raw):
            return before, None  # a wrong checksum, or run-length encoding (never used)
        payload = re.sub(rb"\}(.)", lambda e: bytes([e.group(1)[0] ^ 0x20]), raw, flags=re.S)
        return before, payload

    def reply(self):
        got = self.frame_in()
        if got is None:
            return None
        before, payload = got
        # In ack mode each packet is acknowledged with '+' before its reply;
        # in no-ack mode nothing comes before it.
        if before != (b"+" if self.acks and self.pending_ack else b""):
            failures.append("%s: %r came before the reply %r" % (self.mode(), before, payload))
        self.pending_ack = False
        if self.acks:
            self.send(b"+")
        return payload

    def ask(self, payload: bytes):
        self.pending_ack = True
        self.send(frame(payload))
        return self.reply()

    def mode(self):
        return "ack mode" if self.acks else "no-ack mode"

    def quiet(self, seconds=QUIET) -> bool:
        """Nothing comes back for a while."""
        try:
            got = self.fill(seconds)
        except EOFError:
            return False
        return not got

    def closed(self) -> bool:
        """The stub closes the connection (whatever it sent before)."""
        try:
            while True:
                if not self.fill():
                    return False
        except EOFError:
            return True

    def pipelined(self, packets):
        """Sends PACKETS at once and returns their replies."""
        self.send(b"".join(frame(p) for p in packets))
        replies = []
        for _ in packets:
            self.pending_ack = True
            replies.append(self.reply())
        return replies

    def monitor(self, command: bytes):
        answer = self.ask(b"qRcmd," + command.hex().encode())
        return answer

    def finish(self):
        self.sock.close()
        out, _ = self.proc.communicate(timeout=TIMEOUT)
        return self.proc.returncode, out


def text(answer):
    """A monitor command's output."""
    try:
        return bytes.fromhex(answer.decode())
    except (ValueError, AttributeError):
        return None


def plain_log(*args):
    """The log of the same run without a debugger."""
    args = [a for a in args if a not in ("--gdb-cpu", "pei")]
    return subprocess.run([BOARDSIM, *args, "--color", "never"], stdout=subprocess.PIPE, timeout=TIMEOUT).stdout


class Cpu:
    """What the rows need to know of a processor, from its target description."""

    def __init__(self, w: Wire, x64: bool):
        self.x64 = x64
        parts, offset = [], 0
        while True:
            part = w.ask(b"qXfer:features:read:target.xml:%x,100" % offset)
            if part is None or part[:1] not in (b"m", b"l"):
                failures.append("the target description cannot be read in parts: %r" % part)
                break
            parts.append(part[1:])
            offset += len(part) - 1
            if part[:1] == b"l":
                break
        self.xml = b"".join(parts)
        root = ElementTree.fromstring(self.xml)
        self.arch = root.findtext("architecture")
        self.regs = sorted(((int(r.get("regnum")), r.get("name"), int(r.get("bitsize")), r.get("generic"))
                            for r in root.iter("reg")))
        self.number = {name: number for number, name, _, _ in self.regs}
        self.role = {generic: name for _, name, _, generic in self.regs if generic}
        self.width = 8 if x64 else 4
        self.pc, self.sp, self.fp = (self.number["rip" if x64 else "eip"], self.number["rsp" if x64 else "esp"],
                                     self.number["rbp" if x64 else "ebp"])

    def read(self, w, number):
        return unhexle(w.ask(b"p%x" % number))


def stop_fields(reply):
    return dict(re.findall(rb"([0-9a-zA-Z]+):([^;]*);", reply[3:]))


def stop_rows(w, cpu, name, reply, signal=b"05", reason=None):
    """A T stop reply: the signal, the registers it carries equal to p, the reason."""
    row(name, reply, "T AA n:r;...", lambda r: r[1:3] == signal and r.endswith(b"thread:1;"))
    fields = stop_fields(reply or b"T00")
    carried = {int(k, 16): v for k, v in fields.items() if re.fullmatch(rb"[0-9a-f]{2}", k)}
    fact("%s: carries the pc, sp and fp (%r)" % (name, sorted(carried)),
         sorted(carried) == sorted((cpu.pc, cpu.sp, cpu.fp)) and
         all(w.ask(b"p%x" % n) == v for n, v in carried.items()))
    if reason is not None:
        fact("%s: reason %r in %r" % (name, reason, reply), reason in (reply or b""))


# ---- Rows for a processor that stands ---------------------------------------------

SUPPORTED = (b"PacketSize=4000;qXfer:features:read+;qXfer:libraries:read+;QStartNoAckMode+;swbreak+;hwbreak+;"
             b"ReverseStep+;ReverseContinue+;vContSupported+")


def query_rows(w, cpu, label):
    """Packets that only ask: the same answers in every mode and state."""
    L = label + " " + w.mode()
    row(L + " qSupported", w.ask(b"qSupported"), "qSupported", SUPPORTED)
    row(L + " qSupported with gdb's features", w.ask(b"qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386"),
        "qSupported", SUPPORTED)
    whole = w.ask(b"qXfer:features:read:target.xml:0,3fff")
    row(L + " qXfer target.xml whole", whole, "qXfer l", b"l" + cpu.xml)
    size = len(cpu.xml)
    row(L + " qXfer target.xml at its last byte", w.ask(b"qXfer:features:read:target.xml:%x,10" % (size - 1)), "qXfer l",
        b"l" + cpu.xml[-1:])
    row(L + " qXfer target.xml at its end", w.ask(b"qXfer:features:read:target.xml:%x,10" % size), "qXfer l", b"l")
    row(L + " qXfer target.xml past its end", w.ask(b"qXfer:features:read:target.xml:ffffffffffffffff,10"), "qXfer l",
        b"l")
    row(L + " qXfer target.xml length 0", w.ask(b"qXfer:features:read:target.xml:0,0"), "qXfer m", b"m")
    row(L + " qXfer target.xml length 1", w.ask(b"qXfer:features:read:target.xml:0,1"), "qXfer m", b"m<")
    row(L + " qXfer past half a packet is cut to half a packet",
        w.ask(b"qXfer:features:read:target.xml:0,ffffffffffffffff"), "qXfer l", lambda r: len(r) - 1 <= 0x2000)
    row(L + " qXfer another annex", w.ask(b"qXfer:features:read:other.xml:0,10"), "E NN", b"E00")
    row(L + " qXfer without offset", w.ask(b"qXfer:features:read:target.xml:"), "E NN", b"E00")
    row(L + " qXfer 17-digit offset", w.ask(b"qXfer:features:read:target.xml:00000000000000000,1"), "E NN", b"E00")
    library = w.ask(b"qXfer:libraries:read::0,fff")
    board_file = os.path.join(BUILD, "debug", "BoardServices%s.elf" % ("Dxe" if cpu.x64 else "Pei"))
    row(L + " qXfer libraries", library, "qXfer l",
        (b'l<library-list><library name="%s"><section address="0x%s"/></library></library-list>' %
         (board_file.encode(), b"9feff0" if cpu.x64 else b"6feff0")))
    row(L + " qXfer libraries with an annex", w.ask(b"qXfer:libraries:read:x:0,fff"), "E NN", b"E00")
    for unserved in (b"qXfer:memory-map:read::0,fff", b"qXfer:exec-file:read::0,fff", b"qXfer:features:write:x:0:"):
        row(L + " " + unserved.decode(), w.ask(unserved), "empty", b"")
    row(L + " qAttached", w.ask(b"qAttached"), "0 or 1", b"1")
    row(L + " qC", w.ask(b"qC"), "QC", b"QC1")
    row(L + " qfThreadInfo", w.ask(b"qfThreadInfo"), "m thread-ids", b"m1")
    row(L + " qsThreadInfo", w.ask(b"qsThreadInfo"), "l", b"l")
    offset = b"1000000" if cpu.x64 else b"fff7feb8"
    row(L + " qOffsets", w.ask(b"qOffsets"), "qOffsets", b"Text=%s;Data=%s;Bss=%s" % (offset, offset, offset))
    row(L + " qSymbol::", w.ask(b"qSymbol::"), "OK", b"OK")
    for thread in (b"g0", b"g1", b"g-1", b"c-1", b"c0", b"c1", b"g01"):
        row(L + " H" + thread.decode(), w.ask(b"H" + thread), "OK", b"OK")
    for thread in (b"g2", b"c2", b"gzz", b"g"):
        row(L + " H" + thread.decode() + " (no such thread)", w.ask(b"H" + thread), "E NN", b"E01")
    row(L + " T1 (alive)", w.ask(b"T1"), "OK", b"OK")
    row(L + " T2 (no such thread)", w.ask(b"T2"), "E NN", b"E01")
    row(L + " vCont?", w.ask(b"vCont?"), "vCont actions", b"vCont;c;C;s;S")
    for unserved in (b"vMustReplyEmpty", b"qFoo", b"QNonStop:1", b"!", b"vRun;", b"vAttach;1", b"qTStatus",
                     b"vFile:open:2f,0,0", b"qHostInfo", b"jThreadsInfo", b"QThreadSuffixSupported", b"r", b"R00",
                     b"i", b"qGetTLSAddr:1,0,0", b"QPassSignals:0e"):
        row(L + " " + unserved.decode() + " (not served)", w.ask(unserved), "empty", b"")


def framing_rows(w, label):
    """What the connection does with bytes that are not a good packet."""
    L = label + " " + w.mode()
    w.send(b"garbage+++")  # between packets: line noise and acknowledgements mean nothing
    row(L + " after noise", w.ask(b"qC"), "QC", b"QC1")
    w.send(b"\x03")  # the interrupt while standing: nothing to stop
    fact(L + " Ctrl-C while stopped is not answered", w.quiet())
    for bad in (b"$qC#00", b"$qC}#d9", b"$qC#zz"):
        w.send(bad)
        if w.acks:
            fact(L + " %r is refused with '-'" % bad, w.fill() and w.buffer == b"-")
            w.buffer = b""
        else:
            fact(L + " %r is dropped" % bad, w.quiet())
    before = w.ask(b"qOffsets")
    if w.acks:
        w.send(b"-")  # a refused reply is sent again
        again = w.last
        fact(L + " '-' makes the stub send its last reply again", w.frame_in() == (b"", before) and w.last == again)
        w.send(b"+")
    row(L + " a packet with an escaped byte", w.ask(b"qAttache}\x44"), "0 or 1", b"1")
    # A packet that gives up for a new '$' before its end: the new one counts.
    w.pending_ack = True
    w.send(b"$qOff$qC#b4")
    row(L + " a packet restarted by '$'", w.reply(), "QC", b"QC1")


def register_rows(w, cpu, label):
    L = label + " " + w.mode()
    values = {}
    for number, name, bits, _ in cpu.regs:
        got = w.ask(b"p%x" % number)
        values[number] = got
        row("%s p%x (%s)" % (L, number, name), got, "XX...", lambda r, b=bits: len(r) == b // 4)
    past = len(cpu.regs)
    g = w.ask(b"g")
    row(L + " g is every register in order", g, "XX...", b"".join(values[n] for n in sorted(values)))
    row(L + " p one past the last", w.ask(b"p%x" % past), "E NN", b"E01")
    row(L + " p with 17 digits", w.ask(b"p00000000000000000"), "E NN", b"E01")
    row(L + " p without a number", w.ask(b"p"), "E NN", b"E01")
    row(L + " P one past the last", w.ask(b"P%x=00000000" % past), "E NN", b"E01")
    row(L + " P of the wrong width", w.ask(b"P0=0011"), "E NN", b"E01")
    row(L + " P without '='", w.ask(b"P0"), "E NN", b"E01")
    row(L + " P with odd hex", w.ask(b"P0=001"), "E NN", b"E01")
    scratch = cpu.number["r11" if cpu.x64 else "ecx"]
    old = values[scratch]
    new = hexle(0x1122334455667788 & ((1 << (8 * cpu.width)) - 1), cpu.width)
    row(L + " P a scratch register", w.ask(b"P%x=%s" % (scratch, new)), "OK", b"OK")
    row(L + " p reads it back", w.ask(b"p%x" % scratch), "XX...", new)
    row(L + " P writes it back", w.ask(b"P%x=%s" % (scratch, old)), "OK", b"OK")
    cs = cpu.number["cs"]
    row(L + " P of a segment register is taken", w.ask(b"P%x=%s" % (cs, hexle(0x2b, 4))), "OK", b"OK")
    row(L + " and leaves the flat segment as it is", w.ask(b"p%x" % cs), "XX...", values[cs])
    row(L + " G of every register", w.ask(b"G" + g), "OK", b"OK")
    row(L + " G with odd hex", w.ask(b"G" + g[:-1]), "E NN", b"E01")
    row(L + " g after G", w.ask(b"g"), "XX...", g)


def memory_rows(w, cpu, label):
    L = label + " " + w.mode()
    ram_end = 0x14000000  # board RAM: 64 MiB from 0x10000000
    row(L + " m first byte of board RAM", w.ask(b"m10000000,1"), "XX...", lambda r: len(r) == 2)
    row(L + " m last byte of board RAM", w.ask(b"m%x,1" % (ram_end - 1)), "XX...", lambda r: len(r) == 2)
    row(L + " m across the end of board RAM: the part that is there", w.ask(b"m%x,10" % (ram_end - 1)), "XX...",
        lambda r: len(r) == 2)
    row(L + " m just past board RAM", w.ask(b"m%x,1" % ram_end), "E NN", b"E14")
    row(L + " m address 0", w.ask(b"m0,1"), "E NN", b"E14")
    row(L + " m a device window (ECAM)", w.ask(b"me0000000,4"), "E NN", b"E14")
    row(L + " m length 0", w.ask(b"m10000000,0"), "XX...", b"")
    row(L + " m length 0 where nothing is", w.ask(b"m0,0"), "XX...", b"")
    row(L + " m the most one reply carries (0x1ff0)", w.ask(b"m10000000,1ff0"), "XX...", lambda r: len(r) == 0x3fe0)
    row(L + " m one byte more is cut to it", w.ask(b"m10000000,1ff1"), "XX...", lambda r: len(r) == 0x3fe0)
    row(L + " m the largest length", w.ask(b"m10000000,ffffffffffffffff"), "XX...", lambda r: len(r) == 0x3fe0)
    row(L + " m at the top of the address space", w.ask(b"mffffffffffffffff,2"), "E NN", b"E14")
    row(L + " m with a 17-digit address", w.ask(b"m00000000010000000,1"), "E NN", b"E01")
    row(L + " m without a length", w.ask(b"m10000000"), "E NN", b"E01")
    row(L + " m with a bad length", w.ask(b"m10000000,zz"), "E NN", b"E01")
    if not cpu.x64:
        # The module in flash: the pages it lies in, nothing after them.
        row(L + " m last byte of the module's pages", w.ask(b"mfff80fff,1"), "XX...", lambda r: len(r) == 2)
        row(L + " m across the end of its pages", w.ask(b"mfff80fff,2"), "XX...", lambda r: len(r) == 2)
        row(L + " m past its pages", w.ask(b"mfff81000,1"), "E NN", b"E14")
        row(L + " m the last byte below 4 GiB", w.ask(b"mffffffff,1"), "E NN", b"E14")
        row(L + " m at 4 GiB", w.ask(b"m100000000,1"), "E NN", b"E14")
        row(L + " M to flash", w.ask(b"Mfff80000,1:00"), "E NN", b"E14")
    else:
        row(L + " M to the driver's code", w.ask(b"M1001000,1:00"), "E NN", b"E14")
    spot = ram_end - 0x40  # untouched by the boots of these boards
    row(L + " M length 0", w.ask(b"M%x,0:" % spot), "OK", b"OK")
    row(L + " M to the last byte of board RAM", w.ask(b"M%x,1:a5" % (ram_end - 1)), "OK", b"OK")
    row(L + " m reads it back", w.ask(b"m%x,1" % (ram_end - 1)), "XX...", b"a5")
    row(L + " M across the end of board RAM", w.ask(b"M%x,2:0102" % (ram_end - 1)), "E NN", b"E14")
    row(L + " and changes nothing", w.ask(b"m%x,1" % (ram_end - 1)), "XX...", b"a5")
    row(L + " M past board RAM", w.ask(b"M%x,1:00" % ram_end), "E NN", b"E14")
    row(L + " M length not the data's", w.ask(b"M%x,2:00" % spot), "E NN", b"E01")
    row(L + " M bad hex", w.ask(b"M%x,1:zz" % spot), "E NN", b"E01")
    row(L + " M without ':'", w.ask(b"M%x,1" % spot), "E NN", b"E01")
    row(L + " X length 0 (the probe for X)", w.ask(b"X%x,0:" % spot), "OK", b"OK")
    binary = bytes([0x23, 0x24, 0x7D, 0x2A, 0x00, 0xFF, 0x03, 0x2B])
    escaped = b"".join(b"}" + bytes([c ^ 0x20]) if c in b"#$}*" else bytes([c]) for c in binary)
    row(L + " X with bytes that need escapes", w.ask(b"X%x,8:" % spot + escaped), "OK", b"OK")
    row(L + " m reads them back", w.ask(b"m%x,8" % spot), "XX...", binary.hex().encode())
    row(L + " X length not the data's", w.ask(b"X%x,9:" % spot + escaped), "E NN", b"E01")
    row(L + " X to the driver's code" if cpu.x64 else L + " X to flash",
        w.ask(b"X%x,1:a" % (0x1001000 if cpu.x64 else 0xFFF80000)), "E NN", b"E14")


def point_rows(w, cpu, label):
    """Breakpoints and watchpoints: kinds, lengths, limits."""
    L = label + " " + w.mode()
    for kind in (b"0", b"1"):
        row(L + " Z%s" % kind.decode(), w.ask(b"Z%s,20000000,1" % kind), "OK", b"OK")
        row(L + " Z%s again" % kind.decode(), w.ask(b"Z%s,20000000,1" % kind), "OK", b"OK")
        row(L + " z%s" % kind.decode(), w.ask(b"z%s,20000000,1" % kind), "OK", b"OK")
        row(L + " z%s of none" % kind.decode(), w.ask(b"z%s,20000000,1" % kind), "OK", b"OK")
    for kind in (b"2", b"3", b"4"):
        row(L + " Z%s length 1" % kind.decode(), w.ask(b"Z%s,10500000,1" % kind), "OK", b"OK")
        row(L + " z%s" % kind.decode(), w.ask(b"z%s,10500000,1" % kind), "OK", b"OK")
        row(L + " Z%s length 0" % kind.decode(), w.ask(b"Z%s,10500000,0" % kind), "E NN", b"E01")
        row(L + " Z%s the largest length (1 MiB)" % kind.decode(), w.ask(b"Z%s,10500000,100000" % kind), "OK", b"OK")
        row(L + " z%s of it" % kind.decode(), w.ask(b"z%s,10500000,100000" % kind), "OK", b"OK")
        row(L + " Z%s one byte more" % kind.decode(), w.ask(b"Z%s,10500000,100001" % kind), "E NN", b"E01")
        row(L + " Z%s across the top of the address space" % kind.decode(), w.ask(b"Z%s,ffffffffffffffff,2" % kind),
            "E NN", b"E01")
    row(L + " Z5 (not served)", w.ask(b"Z5,10500000,1"), "empty", b"")
    row(L + " Z with a two-digit type", w.ask(b"Z22,10500000,1"), "E NN", b"E01")
    row(L + " Z without a kind", w.ask(b"Z0,10500000"), "E NN", b"E01")
    row(L + " Z with a bad address", w.ask(b"Z0,zz,1"), "E NN", b"E01")
    # The limits: 64 watchpoints, 4,096 breakpoints; past them E1c.
    answers = w.pipelined([b"Z2,%x,1" % (0x10500000 + n) for n in range(64)])
    row(L + " 64 watchpoints", b"OK" if answers == [b"OK"] * 64 else b"E00", "OK", b"OK")
    row(L + " the 65th watchpoint", w.ask(b"Z3,10600000,1"), "E NN", b"E1c")
    row(L + " the same watchpoint again is no new one", w.ask(b"Z2,10500000,1"), "OK", b"OK")
    removed, added = w.ask(b"z2,10500000,1"), w.ask(b"Z3,10600000,1")
    row(L + " a removed watchpoint makes room", added if removed == b"OK" else removed, "OK", b"OK")
    for n in range(1, 64):
        w.ask(b"z2,%x,1" % (0x10500000 + n))
    w.ask(b"z3,10600000,1")
    answers = w.pipelined([b"Z%d,%x,1" % (n % 2, 0x20000000 + n) for n in range(4096)])
    row(L + " 4,096 breakpoints of both kinds", b"OK" if answers == [b"OK"] * 4096 else b"E00", "OK", b"OK")
    row(L + " the 4,097th breakpoint", w.ask(b"Z1,30000000,1"), "E NN", b"E1c")
    removed, added = w.ask(b"z0,20000000,1"), w.ask(b"Z1,30000000,1")
    row(L + " a removed breakpoint makes room", added if removed == b"OK" else removed, "OK", b"OK")
    w.pipelined([b"z%d,%x,1" % (n % 2, 0x20000000 + n) for n in range(1, 4096)])
    w.ask(b"z1,30000000,1")


def largest_watch_rows(w, cpu, label):
    """At the first instruction, which pushes: a write watch of the largest
    length whose last byte is the first byte the push stores fires at it;
    one byte longer is refused."""
    L = label + " " + w.mode()
    sp = cpu.read(w, cpu.sp)
    last = sp - cpu.width
    taken = w.ask(b"Z2,%x,100000" % (last - 0xFFFFF))
    row(L + " Z2 of 1 MiB ending at the first push's store", taken, "OK", b"OK")
    row(L + " Z2 of 1 MiB and one byte", w.ask(b"Z2,%x,100001" % (last - 0x100000)), "E NN", b"E01")
    if taken != b"OK":
        return  # without it, the continue would run to the end
    stop = w.ask(b"c")
    stop_rows(w, cpu, L + " the largest watch fires on a store to its last byte", stop,
              reason=b"watch:%x;" % last)
    fact(L + " the largest watch stops after the first instruction",
         text(w.monitor(b"board")).endswith(b"at instruction 1\n"))
    row(L + " z2 of it", w.ask(b"z2,%x,100000" % (last - 0xFFFFF)), "OK", b"OK")
    row(L + " bc back to the start", w.ask(b"bc"), "T AA n:r;...", lambda r: b"replaylog:begin;" in r)
    # The other kinds on the pushed word: an access watch fires on the push,
    # a read watch on the first read of it, each with its own stop reason.
    for kind, reason in ((b"4", b"awatch:%x;" % last), (b"3", b"rwatch:")):
        w.ask(b"Z%s,%x,%x" % (kind, last, cpu.width))
        stop = w.ask(b"c")
        stop_rows(w, cpu, L + " Z%s on the pushed word" % kind.decode(), stop, reason=reason)
        at = re.search(rb"watch:([0-9a-f]+);", stop or b"")
        fact(L + " Z%s stops at an access to the word: %r" % (kind.decode(), stop),
             at is not None and last <= int(at.group(1), 16) < last + cpu.width)
        w.ask(b"z%s,%x,%x" % (kind, last, cpu.width))
        w.ask(b"bc")


def monitor_rows(w, cpu, label):
    L = label + " " + w.mode()
    help_text = text(w.monitor(b"help"))
    row(L + " monitor help", w.monitor(b"help"), "qRcmd",
        lambda r: all(b"monitor " + c in text(r) for c in (b"trace [N]", b"time", b"board", b"fault", b"symbols")))
    row(L + " monitor (empty) is help", w.monitor(b""), "qRcmd", lambda r: text(r) == help_text)
    row(L + " monitor time", w.monitor(b"time"), "qRcmd",
        lambda r: re.fullmatch(rb"\d+\.\d{3} ms of virtual time \(\d+ us\)\n", text(r)))
    row(L + " monitor board", w.monitor(b"board"), "qRcmd",
        lambda r: re.fullmatch(rb"board [^,]+, boot \d+, phase [^,]+, %s processor at instruction \d+\n" %
                               (b"DXE" if cpu.x64 else b"PEI"), text(r)))
    row(L + " monitor fault", w.monitor(b"fault"), "qRcmd", lambda r: text(r) == b"no fault so far\n")
    twin = os.path.join(BUILD, "debug", "BoardConfigDxe.efi" if cpu.x64 else "BoardConfigPei.pe32").encode()
    row(L + " monitor symbols", w.monitor(b"symbols"), "qRcmd",
        lambda r: text(r).startswith(b"add-symbol-file %s -o 0x%s\nadd-symbol-file " %
                                     (twin, b"1000000" if cpu.x64 else b"fff7feb8")))
    whole = text(w.monitor(b"trace 999999999"))  # the largest count: every line so far
    lines = whole.split(b"\n")[:-1] if whole else []
    row(L + " monitor trace 999999999 (the largest count)", w.monitor(b"trace 999999999"), "qRcmd",
        lambda r: len(lines) >= 1 and whole.endswith(b"\n"))
    row(L + " monitor trace (20)", w.monitor(b"trace"), "qRcmd",
        lambda r: text(r) == b"\n".join(lines[-20:]) + b"\n")
    row(L + " monitor trace 1", w.monitor(b"trace 1"), "qRcmd", lambda r: text(r) == lines[-1] + b"\n")
    row(L + " monitor trace 0: no lines", w.monitor(b"trace 0"), "qRcmd", b"OK")
    row(L + " monitor trace   3 (spaces)", w.monitor(b"trace   3"), "qRcmd",
        lambda r: text(r) == b"\n".join(lines[-3:]) + b"\n")
    for bad in (b"trace 1000000000", b"trace -1", b"trace x", b"trace 3 4", b"trace 0x10"):
        row(L + " monitor " + bad.decode(), w.monitor(bad), "qRcmd",
            lambda r: text(r) == b"monitor trace wants a count of events\n")
    row(L + " monitor an unknown command", w.monitor(b"frobnicate now"), "qRcmd",
        lambda r: text(r) == b'unknown monitor command "frobnicate now"; monitor help lists them\n')
    row(L + " qRcmd with odd hex", w.ask(b"qRcmd,746"), "E NN", b"E01")
    row(L + " qRcmd with bad hex", w.ask(b"qRcmd,zz"), "E NN", b"E01")


def run_control_rows(w, cpu, label):
    """The continue and step forms, their signals and addresses, vCont."""
    L = label + " " + w.mode()
    w.ask(b"qSupported:swbreak+;hwbreak+")
    pcs = [cpu.read(w, cpu.pc)]
    for packet in (b"s", b"S05", b"S0b;%x", b"vCont;s", b"vCont;s:1", b"vCont;S05:1;c", b"vCont;c:2;s:1",
                   b"vCont;s:-1", b"vCont;s:0"):
        if b"%x" in packet:
            packet = packet % pcs[-1]  # resuming where it stands
        stop = w.ask(packet)
        pcs.append(cpu.read(w, cpu.pc))
        stop_rows(w, cpu, L + " %s steps one instruction" % packet.decode(), stop)
        fact(L + " %s: at %x, monitor board one further" % (packet.decode(), pcs[-1]),
             text(w.monitor(b"board")).endswith(b"at instruction %d\n" % (len(pcs) - 1)))
    # The continue forms stop at a breakpoint further on: the pc of a step
    # ahead, reached by going back first.
    for packet, kind, reason in ((b"c", b"0", b"swbreak:;"), (b"C05", b"1", b"hwbreak:;"), (b"vCont;c", b"0", None),
                                 (b"vCont;C0b:1", b"1", None), (b"vCont;c:1;s", b"0", None)):
        w.ask(b"bc")
        w.ask(b"Z%s,%x,1" % (kind, pcs[3]))
        stop = w.ask(packet)
        stop_rows(w, cpu, L + " %s to a Z%s breakpoint" % (packet.decode(), kind.decode()), stop,
                  reason=reason or b"thread:1;")
        fact(L + " %s stops at the breakpoint" % packet.decode(), cpu.read(w, cpu.pc) == pcs[3])
        w.ask(b"z%s,%x,1" % (kind, pcs[3]))
    for bad in (b"vCont;", b"vCont;x", b"vCont;r1,2", b"vCont;c:2", b"szz", b"c1,2"):
        row(L + " " + bad.decode(), w.ask(bad), "E NN", b"E01")
    fact(L + " the refused resumptions leave it where it stands", cpu.read(w, cpu.pc) == pcs[3])
    return pcs


def snapshot(w, spot):
    return w.ask(b"g") + b"/" + w.ask(b"m%x,20" % spot)


def replay_rows(w, cpu, label):
    """Going back lands in the execution that had the client's changes:
    several at one point, others at later points; a change made after going
    back starts a new history."""
    L = label + " " + w.mode()
    row(L + " bc to the start", w.ask(b"bc"), "T AA n:r;...", lambda r: b"replaylog:begin;" in r)
    row(L + " bs at the start", w.ask(b"bs"), "T AA n:r;...", lambda r: b"replaylog:begin;" in r)
    row(L + " bc at the start", w.ask(b"bc"), "T AA n:r;...", lambda r: b"replaylog:begin;" in r)
    spot = 0x14000000 - 0x100
    scratch = cpu.number["r11" if cpu.x64 else "ecx"]
    other = cpu.number["r10" if cpu.x64 else "edx"]
    value = lambda v: hexle(v & ((1 << (8 * cpu.width)) - 1), cpu.width)
    edits = {  # position: the changes made there, in order
        0: [b"P%x=%s" % (scratch, value(0x1111)), b"P%x=%s" % (scratch, value(0x2222)), b"M%x,2:aaaa" % spot,
            b"M%x,2:bbbb" % spot],
        3: [b"M%x,4:01020304" % (spot + 8), b"P%x=%s" % (other, value(0x3333))],
        5: [b"X%x,3:}]}\x03}\x04" % (spot + 16)],
    }
    seen = []
    for position in range(9):
        for packet in edits.get(position, []):
            if w.ask(packet) != b"OK":
                failures.append("%s: %r refused" % (L, packet))
        seen.append(snapshot(w, spot))
        if position < 8:
            w.ask(b"s")
    fact(L + " the changes at one point: the last of each stands",
         b"/bbbb" in seen[0] and value(0x2222) in seen[0])
    row(L + " bs from 8", w.ask(b"bs"), "T AA n:r;...")
    fact(L + " bs lands on the state at 7", snapshot(w, spot) == seen[7])
    row(L + " bc with no breakpoint", w.ask(b"bc"), "T AA n:r;...", lambda r: b"replaylog:begin;" in r)
    fact(L + " bc lands at the start with the changes made there", snapshot(w, spot) == seen[0])
    again = [seen[0]]
    for position in range(1, 9):
        w.ask(b"s")
        again.append(snapshot(w, spot))
    fact(L + " stepping forward again meets every change where it was made", again == seen)
    w.ask(b"bc")
    for _ in range(4):
        w.ask(b"s")
    pc4 = cpu.read(w, cpu.pc)
    for _ in range(4):
        w.ask(b"s")
    w.ask(b"qSupported:swbreak+")
    row(L + " Z0 at the pc of step 4", w.ask(b"Z0,%x,1" % pc4), "OK", b"OK")
    stop = w.ask(b"bc")
    stop_rows(w, cpu, L + " bc to the breakpoint", stop, reason=b"swbreak:;")
    fact(L + " bc lands on the state at 4", snapshot(w, spot) == seen[4])
    w.ask(b"z0,%x,1" % pc4)
    # A change made here, at 4, drops the ones recorded after it (at 5).
    row(L + " a change after going back", w.ask(b"P%x=%s" % (other, value(0x4444))), "OK", b"OK")
    w.ask(b"s")
    fresh = snapshot(w, spot)
    fact(L + " the change at 5 of the old history is forgotten", fresh.split(b"/")[1] != seen[5].split(b"/")[1] and
         value(0x4444) in fresh)
    w.ask(b"bc")
    for _ in range(5):
        w.ask(b"s")
    fact(L + " going back and forth again lands in the new history", snapshot(w, spot) == fresh)


def boot_end_rows(w, cpu, label):
    """Going back across the end of a boot: from the entry of boot 2 to the
    last instruction of boot 1, with a change made there."""
    L = label + " " + w.mode()
    w.ask(b"qSupported:swbreak+")
    entry = cpu.read(w, cpu.pc)
    w.ask(b"Z0,%x,1" % entry)
    stop = w.ask(b"c")
    stop_rows(w, cpu, L + " c to the entry of the second boot", stop, reason=b"swbreak:;")
    board = text(w.monitor(b"board"))
    count = int(re.search(rb"at instruction (\d+)", board).group(1))
    fact(L + " the entry of boot 2: %r" % board, b", boot 2," in board and count > 0)
    row(L + " bs to the end of boot 1", w.ask(b"bs"), "T AA n:r;...")
    fact(L + " bs stands at the last instruction of boot 1",
         text(w.monitor(b"board")).endswith(b"at instruction %d\n" % (count - 1)) and
         b", boot 1," in text(w.monitor(b"board")))
    scratch = cpu.number["r11" if cpu.x64 else "ecx"]
    mark = hexle(0x5A5A5A5A, cpu.width)
    row(L + " P at the end of boot 1", w.ask(b"P%x=%s" % (scratch, mark)), "OK", b"OK")
    end = w.ask(b"g")
    stop_rows(w, cpu, L + " s from the end of boot 1", w.ask(b"s"))
    fact(L + " s from the end of boot 1 lands at the entry of boot 2",
         cpu.read(w, cpu.pc) == entry and b", boot 2," in text(w.monitor(b"board")))
    w.ask(b"bs")
    fact(L + " bs again lands on the end of boot 1 with the change", w.ask(b"g") == end)
    stop = w.ask(b"bc")
    stop_rows(w, cpu, L + " bc from the end of boot 1 to the entry of boot 1", stop, reason=b"swbreak:;")
    fact(L + " bc stands at instruction 0 of boot 1",
         text(w.monitor(b"board")).endswith(b"at instruction 0\n") and b", boot 1," in text(w.monitor(b"board")))
    w.ask(b"z0,%x,1" % entry)


def ended_rows(w, cpu, label, code):
    """After the end of the run: the exit again for every resumption, an
    error for what needs the processor, the queries still answered."""
    L = label + " " + w.mode() + " ended"
    exit_reply = b"W%02x" % code
    for packet in (b"?", b"c", b"s", b"C05", b"S05", b"c10", b"vCont;c", b"vCont;s:1"):
        row(L + " " + packet.decode(), w.ask(packet), "W AA", exit_reply)
    for packet in (b"g", b"G00", b"p0", b"P0=00", b"m10000000,1", b"M10000000,1:00", b"X10000000,0:", b"Z0,1000,1",
                   b"z0,1000,1", b"Z2,10000000,1", b"bs", b"bc"):
        row(L + " " + packet.decode(), w.ask(packet), "E NN", b"E01")
    for command, expected in ((b"time", b"the run has ended\n"), (b"board", b"the run has ended\n"),
                              (b"trace 5", b"the run has ended\n"), (b"fault", b"no fault so far\n")):
        row(L + " monitor " + command.decode(), w.monitor(command), "qRcmd", lambda r, e=expected: text(r) == e)
    query_rows(w, cpu, label + " ended")


def session(args, cpu_x64, label):
    """One processor, one boardsim: every row of a standing processor in ack
    mode, then in no-ack mode, then D."""
    w = Wire(*args)
    first = w.ask(b"?")
    cpu = Cpu(w, cpu_x64)
    fact(label + " the architecture is %s" % cpu.arch, cpu.arch == ("i386:x86-64" if cpu_x64 else "i386"))
    names = ("rsp", "rbp", "rip") if cpu_x64 else ("esp", "ebp", "eip")
    fact(label + " the roles sp, fp, pc are %s" % (names,),
         (cpu.role.get("sp"), cpu.role.get("fp"), cpu.role.get("pc")) == names)
    stop_rows(w, cpu, label + " ? at the entry", first)
    framing_rows(w, label)
    query_rows(w, cpu, label)
    largest_watch_rows(w, cpu, label)
    register_rows(w, cpu, label)
    row(label + " QStartNoAckMode", w.ask(b"QStartNoAckMode"), "OK", b"OK")
    w.acks = False
    fact(label + " no '+' after the reply to QStartNoAckMode in no-ack mode", w.quiet())
    framing_rows(w, label)
    query_rows(w, cpu, label)
    register_rows(w, cpu, label)
    memory_rows(w, cpu, label)
    point_rows(w, cpu, label)
    monitor_rows(w, cpu, label)
    run_control_rows(w, cpu, label)
    row(label + " D", w.ask(b"D"), "OK", b"OK")
    rc, log = w.finish()
    fact(label + " the boot goes on to its end after D (exit %d)" % rc, rc == 0 and log == plain_log(*args))


# ---- The sessions ---------------------------------------------------------------

default_board = os.path.join(BOARDS, "straps-board7.json")
dxe = ["run", default_board, "--image"]
pei = ["run", default_board, "--image", "--gdb-cpu", "pei"]


def resets_part():
    """The end of a boot and the start of the next, on both processors (a
    board that resets three times), then the end of the run in no-ack mode
    and the largest packet."""
    resets = os.path.join(BOARDS, "straps-board14.json")
    for args, x64, label in ((["run", resets, "--image"], True, "DXE resets"),
                             (["run", resets, "--image", "--gdb-cpu", "pei"], False, "PEI resets")):
        w = Wire(*args)
        cpu = Cpu(w, x64)
        boot_end_rows(w, cpu, label)
        row(label + " QStartNoAckMode", w.ask(b"QStartNoAckMode"), "OK", b"OK")
        w.acks = False
        boot_end_rows(w, cpu, label)
        row(label + " c to the end", w.ask(b"c"), "W AA", b"W00")
        ended_rows(w, cpu, label, 0)
        # The largest packet is taken; one byte more disconnects the client.
        largest = b"qRcmd,z" + b"0" * (0x4000 - 7)
        row(label + " the largest packet (0x4000 bytes)", w.ask(largest), "E NN", b"E01")
        w.send(b"$qRcmd,}]" + b"0" * (0x4000 - 7) + b"#00")  # an escape counts as the two bytes sent
        fact(label + " a packet one byte over the size offered disconnects the client", w.closed())
        rc, log = w.finish()
        fact(label + " the boot's log is the one without a debugger (exit %d)" % rc,
             rc == 0 and log == plain_log(*args))


def replay_part():
    """Going back with the client's changes in the history, on both
    processors, from a fresh boardsim: nothing but the rows' own changes."""
    for args, x64, label in ((dxe, True, "DXE replay"), (pei, False, "PEI replay")):
        w = Wire(*args)
        cpu = Cpu(w, x64)
        replay_rows(w, cpu, label)
        row(label + " D", w.ask(b"D"), "OK", b"OK")
        rc, log = w.finish()
        fact(label + " the boot ends as without a debugger (exit %d): the changes were to registers and memory "
             "the boot does not read" % rc, rc == 0 and log == plain_log(*args))


def halt_part():
    """The end of a run in ack mode, with an exit code other than 0: a halt."""
    halt = ["run", os.path.join(BOARDS, "s3-no-agent.json"), "--image"]
    w = Wire(*halt)
    cpu = Cpu(w, True)
    row("halt c to the end", w.ask(b"c"), "W AA", b"W04")
    ended_rows(w, cpu, "halt", 4)
    row("halt k after the end", w.ask(b"k"), "W AA", b"W04")
    fact("halt k after the end closes the connection", w.closed())
    rc, log = w.finish()
    fact("halt: the exit code and log of the run (exit %d)" % rc, rc == 4 and log == plain_log(*halt))


def kill_part():
    """Kill while standing: gdb's k (X09, which gdb does not wait for) and
    lldb's vKill (OK); boardsim ends with exit code 1 and no log."""
    for packet, reply, form in ((b"k", b"X09", "X AA"), (b"vKill;1", b"OK", "OK")):
        w = Wire(*dxe)
        w.ask(b"?")
        if packet == b"k":
            # The history of changes: a write is refused once 65,472 are
            # kept, so that the registers of one G still fit in 65,536.
            w.ask(b"QStartNoAckMode")
            w.acks = False
            answers = w.pipelined([b"P0=%s" % hexle(n, 8) for n in range(65473)])
            row("history: 65,473 register writes", b"OK" if answers == [b"OK"] * 65473 else b"E00", "OK", b"OK")
            for more in (b"P0=0000000000000000", b"M10500000,1:00", b"X10500000,1:a", b"G00", b"c1003000"):
                row("history full: " + more.decode(), w.ask(more), "E NN", b"E1c")
        row("kill " + packet.decode(), w.ask(packet), form, reply)
        fact("kill %s closes the connection" % packet.decode(), w.closed())
        rc, log = w.finish()
        fact("kill %s ends boardsim with 1 and no log (exit %d)" % (packet.decode(), rc), rc == 1 and log == b"")


def running_part():
    """While the processor runs only the interrupt byte counts: a driver
    that polls a port in twenty runs of a million (token 1000 = 52), a
    legitimate wait of a second or more even without a debugger, in both
    modes, a boardsim for each resumption."""
    with tempfile.NamedTemporaryFile("w", suffix=".json") as hang:
        hang.write('{"name": "long-wait", "tokens": {"1000": 52}, "platform": []}')
        hang.flush()
        for mode, resume in ((m, r) for m in ("ack", "no-ack") for r in (b"c", b"vCont;c", b"C05")):
            w = Wire("run", hang.name, "--dxe-image", os.path.join(BUILD, "MisbehavingDxe.efi"))
            cpu = Cpu(w, True)
            if mode == "no-ack":
                w.ask(b"QStartNoAckMode")
                w.acks = False
            L = "running %s %s:" % (mode, resume.decode())
            w.send(frame(resume))
            if w.acks:
                fact(L + " the resumption is acknowledged", w.fill() and w.buffer == b"+")
                w.buffer = b""
            fact(L + " it runs", w.quiet(0.05))
            # Packets, a bad one and acknowledgements sent while it runs:
            # none answered, none run later, none taken for the interrupt,
            # and the interrupt stops it.
            w.send(frame(b"?") + frame(b"k") + frame(b"M10401080,1:ff") + b"$qC#00+-" + frame(b"vKill;1"))
            fact(L + " nothing is answered while it runs", w.quiet(0.1))
            w.pending_ack = False
            w.send(b"\x03")
            stop_rows(w, cpu, L + " Ctrl-C", w.reply(), signal=b"02")
            row(L + " ? after the stop", w.ask(b"?"), "T AA n:r;...", lambda r: r.startswith(b"T02"))
            row(L + " nothing sent while it ran was written", w.ask(b"m10401080,1"), "XX...",
                lambda r: r != b"ff")
            if (mode, resume) == ("ack", b"c"):
                row(L + " D", w.ask(b"D"), "OK", b"OK")
                rc, _ = w.finish()
                fact(L + " the driver's wait completes as without a debugger (exit %d)" % rc, rc == 0)
            else:  # not once more through the whole loop
                row(L + " vKill", w.ask(b"vKill;1"), "OK", b"OK")
                rc, _ = w.finish()
                fact(L + " vKill ends boardsim with 1 (exit %d)" % rc, rc == 1)


PARTS = {
    "dxe": lambda: session(dxe, True, "DXE"),
    "pei": lambda: session(pei, False, "PEI"),
    "replay": replay_part,
    "resets": resets_part,
    "halt": halt_part,
    "kill": kill_part,
    "running": running_part,
}
# All of them; CONFORMANCE_PARTS="dxe running" runs some. A part that meets
# an answer it cannot go on from is a failure, and the next part runs.
for part in os.environ.get("CONFORMANCE_PARTS", " ".join(PARTS)).split():
    try:
        PARTS[part]()
    except Exception as e:  # noqa: BLE001 (any surprise is the stub's failure)
        failures.append("%s: could not go on after %s: %r" % (part, traceback.extract_tb(e.__traceback__)[-1].line, e))

for line in failures:
    print("FAIL: " + line)
print("%d rows, %d failed" % (rows, len(failures)))
sys.exit(1 if failures else 0)
