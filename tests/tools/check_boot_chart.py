#!/usr/bin/env python3
"""The boot chart, rendered by a real SVG renderer (librsvg's rsvg-convert).

usage: check_boot_chart.py BOARDSIM RSVG_CONVERT BOARD README_CHART WORKDIR

Draws BOARD (board 14: a reset loop with BMC retries), renders it to
PNG and checks the picture is the size the SVG declares and is not empty: it
shows the stall bars, the colour of the resets that end the first boots and
the colour of the completed last one. The chart the README shows must be
this board's chart as boardsim draws it now, byte for byte.
"""
import os
import re
import struct
import subprocess
import sys
import zlib


def fail(why):
    print("FAIL:", why)
    sys.exit(1)


def pixels(png):
    """(width, height, rows of RGBA tuples) of an 8-bit RGB or RGBA PNG."""
    width, height, depth, colour = struct.unpack(">IIBB", png[16:26])
    if depth != 8 or colour not in (2, 6):
        fail(f"unexpected PNG format: depth {depth}, colour type {colour}")
    channels = 4 if colour == 6 else 3
    data, at = b"", 8
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        if kind == b"IDAT":
            data += png[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(data)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up, corner = previous[x], previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, channels)])
        previous = line
    return width, height, rows


boardsim, rsvg, board, readme_chart, work = sys.argv[1:6]
os.makedirs(work, exist_ok=True)
svg, png = os.path.join(work, "chart.svg"), os.path.join(work, "chart.png")
run = subprocess.run([boardsim, "plot", board, "-o", svg], capture_output=True, text=True)
if run.returncode != 0:
    fail(f"boardsim plot: exit {run.returncode}: {run.stderr}")
run = subprocess.run([rsvg, svg, "-o", png], capture_output=True, text=True)
if run.returncode != 0 or run.stderr:
    fail(f"rsvg-convert: exit {run.returncode}: {run.stderr}")
text = open(svg).read()
declared = tuple(round(float(v)) for v in re.search(r'<svg[^>]* width="([\d.]+)" height="([\d.]+)"', text).groups())
width, height, rows = pixels(open(png, "rb").read())
if (width, height) != declared:
    fail(f"rendered {width}x{height}, the SVG says {declared[0]}x{declared[1]}")
counts = {}
for row in rows:
    for p in row:
        counts[p] = counts.get(p, 0) + 1
reset, completed = (0xEF, 0x6C, 0x00), (0x2E, 0x7D, 0x32)
if counts.get(reset, 0) < 200 or counts.get(completed, 0) < 60:
    fail(f"the ends are not in colour: {counts.get(reset, 0)} reset pixels, {counts.get(completed, 0)} completed")
ink = sum(n for p, n in counts.items() if max(p) < 0xE0)
if ink < width * height // 50:
    fail(f"the picture is nearly empty: {ink} of {width * height} pixels drawn")

if open(readme_chart).read() != text:
    fail(f"{readme_chart} is not the chart boardsim draws now: run scripts/boot-chart.sh")
# The same board gives the same picture.
again = os.path.join(work, "again.svg")
subprocess.run([boardsim, "plot", board, "-o", again], capture_output=True)
if open(again).read() != text:
    fail("two plots of the same board differ")
print(f"boot chart {width}x{height}: {ink} pixels drawn; the README's chart is current")
