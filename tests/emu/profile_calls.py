#!/usr/bin/env python3
"""The profile's call counts against gdb's, for every function of a boot.

usage: profile_calls.py BOARDSIM BOARD:CPU...

BOARD is a board file or "default" (the built-in board), CPU dxe or pei. Each
boots once with --profile --json under the stub, with gdb counting the
arrivals at every function's first instruction of that processor's image
(profile_calls_gdb.py: loops back to a function's first instruction are
counted apart and taken off). Every function's calls in the profile must be
gdb's count, for functions entered by a call, by a tail jump or by the board.
Functions the linker folded into one body are one row (the profile counts
them under one of their names), and so are functions of the same name.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))


def short(name):
    """A qualified name as the profile names a function: its last part."""
    depth, cut = 0, 0
    for i, c in enumerate(name):
        depth += c == "<"
        depth -= c == ">"
        if depth == 0 and name.startswith("::", i):
            cut = i + 2
    return name[cut:]


def check(boardsim, board, cpu, work):
    args = [boardsim] + ([] if board == "default" else ["run", board]) + [
        "--image", "--profile", "--json", "--color", "never", "--gdb", "0", "--gdb-cpu", cpu]
    stderr = open(os.path.join(work, "stub.err"), "w+")
    stub = subprocess.Popen(["timeout", "300"] + args, stdout=subprocess.PIPE, stderr=stderr, text=True)
    port = None
    for _ in range(400):
        stderr.seek(0)
        m = re.search(r"waiting for a debugger on 127\.0\.0\.1:(\d+)", stderr.read())
        if m:
            port = m.group(1)
            break
        if stub.poll() is not None:
            break
        time.sleep(0.05)
    if port is None:
        stub.kill()
        return [f"{board} ({cpu}): boardsim did not listen"]
    out = os.path.join(work, "calls.json")
    env = dict(os.environ, CALLS_PORT=port, CALLS_OUT=out)
    client = subprocess.run(["timeout", "280", "gdb", "-nx", "-batch", "-x", os.path.join(here, "profile_calls_gdb.py")],
                            env=env, capture_output=True, text=True)
    stdout, _ = stub.communicate(timeout=300)
    if not os.path.exists(out):
        return [f"{board} ({cpu}): gdb counted nothing: {client.stdout}{client.stderr}"]
    counted = json.load(open(out))
    os.remove(out)
    image = "PEI" if cpu == "pei" else "DXE"
    profile = {}
    for f in json.loads(stdout)["profile"]["functions"]:
        if f["image"] == image and f["function"] != "(unknown)":
            profile[f["function"]] = profile.get(f["function"], 0) + f["calls"]

    # Rows: addresses joined by the names they share.
    rows = []
    for f in counted["functions"]:
        names = {short(n) for n in f["names"]}
        joined = [r for r in rows if r["names"] & names]
        row = {"names": names, "calls": f["arrivals"] - f["loops"], "loops": f["loops"]}
        for r in joined:
            rows.remove(r)
            row["names"] |= r["names"]
            row["calls"] += r["calls"]
            row["loops"] += r["loops"]
        rows.append(row)
    faults = []
    seen = set()
    calls = loops = 0
    for row in rows:
        want = sum(profile.get(n, 0) for n in row["names"])
        seen |= row["names"]
        calls += row["calls"]
        loops += row["loops"]
        if want != row["calls"]:
            faults.append(f"{board} ({cpu}): {'/'.join(sorted(row['names']))}: the profile counts {want} calls, "
                          f"gdb {row['calls']} (and {row['loops']} loops to its start)")
    for name, count in profile.items():
        if name not in seen and count:
            faults.append(f"{board} ({cpu}): the profile counts {count} calls of {name}, which gdb has no symbol for")
    if not faults:
        print(f"{board} ({cpu}): {len(rows)} functions, {calls} calls as gdb counts them "
              f"({loops} loops to a function's start, {counted['loop_branches']} branches that could make one)")
    return faults


def main():
    boardsim, targets = sys.argv[1], sys.argv[2:]
    faults = []
    with tempfile.TemporaryDirectory() as work:
        for target in targets:
            board, cpu = target.rsplit(":", 1)
            faults += check(boardsim, board, cpu, work)
    for f in faults:
        print("FAIL:", f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
