#!/usr/bin/env python3
"""Coverage of the images: boardsim's lcov tracefile, rendered by genhtml and
read line by line.

usage: check_coverage.py BOARDSIM GENHTML BOARDS_DIR SOURCE_DIR WORKDIR

- `check --image --coverage` over every board renders in genhtml (run in the
  checkout, as the debug information names each source by its path there)
  with no warning, and names lines and functions of both images;
- the late-init's check of the onboard devices runs only for boards 12 and
  14: the default board (13) leaves its first line at zero, straps-board12
  marks it hit, and checking both sums their counts;
- --coverage without --image is refused.
"""
import os
import re
import shutil
import subprocess
import sys


def fail(why):
    print("FAIL:", why)
    sys.exit(1)


boardsim, genhtml, boards, source, work = sys.argv[1:6]
source = os.path.realpath(source)
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)


def coverage(*args):
    out = os.path.join(work, f"cov{len(os.listdir(work))}.info")
    run = subprocess.run([boardsim, *args, "--image", "--coverage", out], capture_output=True, text=True)
    if run.returncode not in (0, 5):
        fail(f"boardsim {' '.join(args)} --coverage: exit {run.returncode}: {run.stdout[-500:]}{run.stderr}")
    return out


def records(path):
    """{source file: {"DA": {line: count}, "FNDA": {name: count}}}"""
    files, current = {}, None
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith("SF:"):
            current = files.setdefault(line[3:], {"DA": {}, "FNDA": {}})
        elif line.startswith("DA:"):
            number, count = line[3:].split(",")[:2]
            current["DA"][int(number)] = int(count)
        elif line.startswith("FNDA:"):
            count, name = line[5:].split(",", 1)
            current["FNDA"][name] = int(count)
    return files


# Every board, rendered by genhtml.
everything = coverage("check", boards)
html = os.path.join(work, "html")
run = subprocess.run([genhtml, "-o", html, everything], capture_output=True, text=True, cwd=source)
if run.returncode != 0 or re.search(r"\bwarning\b|^genhtml:", run.stdout + run.stderr, re.I | re.M):
    fail(f"genhtml: exit {run.returncode}: {run.stdout}{run.stderr}")
if not os.path.exists(os.path.join(html, "index.html")):
    fail("genhtml wrote no index.html")
all_files = records(everything)
late_init = os.path.join("dxe", "core", "LateInit.cpp")
pei_entry = os.path.join("pei", "PeiEntry.cpp")
for path, function in ((late_init, "OnLateInitTrigger"), (pei_entry, "BoardConfigPeiEntry")):
    if all_files.get(path, {}).get("FNDA", {}).get(function, 0) == 0:
        fail(f"{function} in {path} did not run over the boards: {all_files.get(path)}")

# The branch: the first line of the onboard-device check (inlined where it is called).
lines = open(os.path.join(source, late_init)).read().split("\n")
call = next(i + 1 for i, text in enumerate(lines) if text.strip().startswith("UINT8 Bus1 = FindNetworkControllerBelow("))
default = records(coverage("run", os.path.join(boards, "default.json")))[late_init]["DA"]
board12 = records(coverage("run", os.path.join(boards, "straps-board12.json")))[late_init]["DA"]
both = records(coverage("check", os.path.join(boards, "default.json"),
                        os.path.join(boards, "straps-board12.json")))[late_init]["DA"]
if default.get(call) != 0:
    fail(f"the default board (13) marks line {call} with {default.get(call)}, not 0")
if not board12.get(call):
    fail(f"straps-board12 leaves line {call} at {board12.get(call)}")
if both.get(call) != board12[call] or both[min(both)] != default[min(default)] + board12[min(board12)]:
    fail("checking both boards does not sum their counts")

run = subprocess.run([boardsim, "--coverage", os.path.join(work, "x.info")], capture_output=True, text=True)
if run.returncode != 2 or "--image" not in run.stderr:
    fail(f"--coverage without --image: exit {run.returncode}, {run.stderr}")
print(f"genhtml renders the coverage of {len(all_files)} files; line {call} of LateInit.cpp: "
      f"default 0, straps-board12 {board12[call]}")
