#!/usr/bin/env python3
"""The boot chart, rendered by a real SVG renderer (librsvg's rsvg-convert).

usage: check_boot_chart.py BOARDSIM RSVG_CONVERT BOARD README_CHART WORKDIR

Draws BOARD (board 14: a reset loop with BMC retries), renders it to
PNG and checks the picture is the size the SVG declares, a whole number of
pixels, and is not empty: it shows the stall bars, the colour of the resets
that end the first boots and the colour of the completed last one. The chart
the README shows must be the busiest board's chart on the images as boardsim
draws it now, byte for byte (scripts/boot-chart.sh).

Then the charts of a tiny board (the default), the busiest, a halt, a reset
loop, a long poll and debug output on the post-code port, both ways where the
images are built, and an image fault's long title: no two text boxes overlap
and every box lies inside the picture, with boxes from each text element's
position and the metrics of the font the SVG names (DejaVu Sans, read with
fontTools), and rsvg-convert renders each without a word on stderr. On the
images each shows its work: the busiest board's PCI scan, Setup items,
tokens and MAC lists, board 14's resets with their cause, the long poll
with its count, and post codes that spell text as the text.
"""
import os
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

from fontTools.ttLib import TTFont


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
size = re.search(r'<svg[^>]* width="([\d.]+)" height="([\d.]+)"', text).groups()
if not all(v.isdigit() for v in size):
    fail(f"the picture is {size[0]} x {size[1]}, not a whole number of pixels")
declared = tuple(int(v) for v in size)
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

directory = os.path.dirname(board)
image_built = os.path.exists(os.path.join(os.path.dirname(boardsim), "BoardConfigDxe.efi"))
if image_built:
    busiest = os.path.join(work, "busiest.svg")
    subprocess.run([boardsim, "plot", os.path.join(directory, "limits-platform-steps.json"), "--image", "-o", busiest],
                   capture_output=True)
    if open(readme_chart).read() != open(busiest).read():
        fail(f"{readme_chart} is not the chart boardsim draws now: run scripts/boot-chart.sh")
# The same board gives the same picture.
again = os.path.join(work, "again.svg")
subprocess.run([boardsim, "plot", board, "-o", again], capture_output=True)
if open(again).read() != text:
    fail("two plots of the same board differ")
print(f"boot chart {width}x{height}: {ink} pixels drawn; the README's chart is current")


class Font:
    """Advances and line box of one face, in em."""

    def __init__(self, path):
        font = TTFont(path)
        self.cmap, self.hmtx, upm = font.getBestCmap(), font["hmtx"], font["head"].unitsPerEm
        self.upm, self.widest = upm, max(w for w, _ in self.hmtx.metrics.values()) / upm
        self.ascent, self.descent = font["hhea"].ascent / upm, -font["hhea"].descent / upm

    def width(self, text):
        return sum(self.hmtx[self.cmap[ord(c)]][0] / self.upm if ord(c) in self.cmap else self.widest
                   for c in text)


def font_file(pattern):
    run = subprocess.run(["fc-match", "-f", "%{file}", pattern], capture_output=True, text=True)
    if run.returncode != 0 or "DejaVuSans" not in run.stdout:
        fail(f"fc-match {pattern}: {run.stdout} {run.stderr}")
    return run.stdout


def text_boxes(svg_text):
    """(x0, y0, x1, y1, text) of every text element, with the attributes it inherits."""
    root = ET.fromstring(svg_text)
    ns = "{http://www.w3.org/2000/svg}"
    if not root.get("font-family", "").startswith("DejaVu Sans"):
        fail(f"the chart names the font {root.get('font-family')}, not DejaVu Sans")
    boxes = []

    def walk(node, inherited):
        attrs = dict(inherited)
        for key in ("font-size", "font-weight", "text-anchor"):
            if node.get(key) is not None:
                attrs[key] = node.get(key)
        if node.tag == ns + "text":
            size = float(attrs["font-size"])
            face = fonts[attrs.get("font-weight") == "bold"]
            text = "".join(node.itertext())
            x, y, w = float(node.get("x")), float(node.get("y")), face.width(text) * size
            x0 = {"start": x, "middle": x - w / 2, "end": x - w}[attrs.get("text-anchor", "start")]
            boxes.append((x0, y - face.ascent * size, x0 + w, y + face.descent * size, text))
        for child in node:
            if child.tag != ns + "title":
                walk(child, attrs)

    walk(root, {"font-size": root.get("font-size")})
    return float(root.get("width")), float(root.get("height")), boxes


fonts = {False: Font(font_file("DejaVu Sans")), True: Font(font_file("DejaVu Sans:bold"))}
# What each board's chart on the images must show of its work.
shows = {
    "limits-platform-steps.json": ["PCI scan", "Setup items", "tokens", "MAC lists", "waits", "item 1837",
                                   "token 580 = 0x10401080", "36 accesses"],
    "straps-board14.json": ["reset: PCI: nothing answers at FF:00.0 (reset count 1 in CMOS 0x58)", "BMC attempts"],
    "limits-serial-line-status-never.json": ["long polls", "x131,535"],
    "s3-no-agent.json": ["halted with code 0x90869"],
    "debug-output.json": ['"QelS3LibPrivateData allocation"'],
}
charts = [(os.path.join(directory, name), way)
          for name in ("default.json", "limits-platform-steps.json", "s3-no-agent.json", "straps-board14.json",
                       "limits-serial-line-status-never.json", "debug-output.json")
          for way in ([], ["--image"]) if image_built or not way]
# An image fault's long text in a band's title.
misbehaving = os.path.join(os.path.dirname(boardsim), "MisbehavingDxe.efi")
if os.path.exists(misbehaving):
    with open(os.path.join(work, "fault.json"), "w") as f:
        f.write('{"name": "fault", "tokens": {"1000": 1}}')
    charts.append((os.path.join(work, "fault.json"), ["--image", "--dxe-image", misbehaving]))
checked = 0
for path, way in charts:
    name = os.path.basename(path)
    svg = os.path.join(work, "fit.svg")
    run = subprocess.run([boardsim, "plot", path, *way, "-o", svg],
                         capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"boardsim plot {name} {way}: exit {run.returncode}: {run.stderr}")
    render = subprocess.run([rsvg, svg, "-o", os.path.join(work, "fit.png")], capture_output=True, text=True)
    if render.returncode != 0 or render.stderr:
        fail(f"rsvg-convert of {name} {way}: exit {render.returncode}: {render.stderr}")
    text = open(svg).read()
    chart_width, chart_height, boxes = text_boxes(text)
    if way == ["--image"]:
        labels = {label for _, _, _, _, label in boxes}
        for wanted in shows.get(name, []):
            if wanted not in labels:
                fail(f"{name} {way}: the chart does not show '{wanted}'")
    for x0, y0, x1, y1, label in boxes:
        if x0 < 0 or y0 < 0 or x1 > chart_width or y1 > chart_height:
            fail(f"{name} {way}: '{label}' ({x0:.1f},{y0:.1f})-({x1:.1f},{y1:.1f}) leaves the "
                 f"{chart_width}x{chart_height} picture")
    boxes.sort()
    for i, (ax0, ay0, ax1, ay1, a) in enumerate(boxes):
        for bx0, by0, bx1, by1, b in boxes[i + 1:]:
            if bx0 >= ax1:
                break
            if by0 < ay1 and ay0 < by1:
                fail(f"{name} {way}: '{a}' and '{b}' overlap")
    checked += len(boxes)
print(f"{len(charts)} charts: {checked} text boxes, none overlapping, all inside the picture")
