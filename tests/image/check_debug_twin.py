#!/usr/bin/env python3
"""Checks a debug twin against the image that ships.

usage: check_debug_twin.py DWARFDUMP TWIN SHIPPED ENTRY_NAME

SHIPPED is a PE32/PE32+ image or a TE image. Every section of SHIPPED must be
in TWIN under the same name, at the same RVA, with the same bytes; the only
bytes allowed to differ are the debug directory entries' file offsets of their
records (the twin's headers are longer, so the records sit further into the
file). TWIN has no entry point (0), so that a debugger's backtrace goes on
past the entry function into the board's frame. TWIN's extra sections are
DWARF, placed after the image, and the DWARF places the function ENTRY_NAME at the shipped image's entry point, read by
llvm-dwarfdump. The check is also run once on a copy of SHIPPED with one code
byte changed, which it must reject.
"""
import re
import struct
import subprocess
import sys


def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def sections_at(b, table, count, strings=None):
    out = []
    for i in range(count):
        h = table + 40 * i
        name = b[h:h + 8].rstrip(b"\0").decode()
        if name.startswith("/") and strings is not None:
            at = strings + int(name[1:])
            name = b[at:b.index(b"\0", at)].decode()
        vsize, rva, rawsize, rawptr = struct.unpack_from("<IIII", b, h + 8)
        out.append({"name": name, "rva": rva, "vsize": vsize, "raw": b[rawptr:rawptr + rawsize]})
    return out


def parse(b):
    """Returns (sections, entry RVA, debug directory (rva, size))."""
    if b[:2] == b"VZ":
        count, stripped = b[4], u16(b, 6)
        entry = u32(b, 8)
        debug = (u32(b, 32), u32(b, 36))
        secs = sections_at(b, 40, count)
        # TE sections: the raw pointer is the PE one; the file moved by the stripped size.
        for i, s in enumerate(secs):
            h = 40 + 40 * i
            vsize, rva, rawsize, rawptr = struct.unpack_from("<IIII", b, h + 8)
            at = rawptr - stripped + 40
            s["raw"] = b[at:at + rawsize]
        return secs, entry, debug
    pe = u32(b, 0x3C)
    assert b[pe:pe + 4] == b"PE\0\0", "not a PE image"
    f = pe + 4
    count, symtab, nsyms, optsize = u16(b, f + 2), u32(b, f + 8), u32(b, f + 12), u16(b, f + 16)
    opt = f + 20
    plus = u16(b, opt) == 0x20B
    entry = u32(b, opt + 16)
    dirs = opt + (112 if plus else 96)
    debug = (u32(b, dirs + 6 * 8), u32(b, dirs + 6 * 8 + 4))
    strings = symtab + 18 * nsyms if symtab else None
    return sections_at(b, opt + optsize, count, strings), entry, debug


def compare(twin, shipped):
    """Returns a list of faults; empty when TWIN carries SHIPPED's code and data."""
    tsecs, tentry, tdebug = parse(twin)
    ssecs, sentry, sdebug = parse(shipped)
    faults = []
    # The twin names no entry point: the board, not a process start, calls
    # the entry, and gdb would end every backtrace at that function.
    if tentry != 0:
        faults.append(f"the twin has an entry point, {tentry:#x}")
    # Bytes of the debug directory entries that say where a record is in the file.
    movable = set()
    for entry in range(sdebug[0], sdebug[0] + sdebug[1], 28):
        movable.update(range(entry + 24, entry + 28))
    by_name = {s["name"]: s for s in tsecs}
    for s in ssecs:
        t = by_name.get(s["name"])
        if t is None:
            faults.append(f"twin has no {s['name']}")
            continue
        if (t["rva"], t["vsize"], len(t["raw"])) != (s["rva"], s["vsize"], len(s["raw"])):
            faults.append(f"{s['name']} at {t['rva']:#x}+{t['vsize']:#x} in the twin, "
                          f"{s['rva']:#x}+{s['vsize']:#x} shipped")
            continue
        for i, (x, y) in enumerate(zip(s["raw"], t["raw"])):
            if x != y and s["rva"] + i not in movable:
                faults.append(f"{s['name']} differs at RVA {s['rva'] + i:#x}")
                break
    end = max(s["rva"] + s["vsize"] for s in ssecs)
    extra = [t for t in tsecs if t["name"] not in {s["name"] for s in ssecs}]
    for t in extra:
        if not t["name"].startswith(".debug_"):
            faults.append(f"twin has a section {t['name']} that is not debug information")
        elif t["rva"] < end:
            faults.append(f"{t['name']} lies inside the image at {t['rva']:#x}")
    names = {t["name"] for t in extra}
    for needed in (".debug_info", ".debug_line", ".debug_abbrev"):
        if needed not in names:
            faults.append(f"twin has no {needed}")
    return faults


def main():
    dwarfdump, twin_path, shipped_path, entry_name = sys.argv[1:5]
    twin = open(twin_path, "rb").read()
    shipped = open(shipped_path, "rb").read()
    faults = compare(twin, shipped)
    for f in faults:
        print("FAIL:", f)
    if faults:
        return 1

    # The DWARF describes the shipped code: the function at the entry point is the entry.
    _, entry, _ = parse(shipped)
    # (The DWARF of functions the link dropped also starts at address 0, so a
    # lookup by address can land in one; the entry's own DIE is looked up by name.)
    out = subprocess.run([dwarfdump, f"--name={entry_name}", twin_path], capture_output=True, text=True).stdout
    if not re.search(rf"DW_AT_low_pc\t\(0x0*{entry:x}\)", out):
        print(f"FAIL: the twin's DWARF does not name {entry_name} at the entry {entry:#x}:\n{out}")
        return 1

    # The comparison notices one changed code byte.
    secs, _, _ = parse(shipped)
    code = next(s for s in secs if s["name"] == ".text")
    at = shipped.index(code["raw"][:64]) + 16
    changed = bytearray(shipped)
    changed[at] ^= 0xFF
    if not any(".text differs" in f for f in compare(twin, bytes(changed))):
        print("FAIL: a changed code byte went unnoticed")
        return 1
    print(f"{twin_path}: {len(secs)} sections as shipped, DWARF names {entry_name} at {entry:#x}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
