#!/usr/bin/env python3
"""The scenario suite shared among CI runners: `boardsim check --shard K/N`.

usage: check_shards.py BOARDSIM BOARD_DIR MERGE_JUNIT WORKDIR

For several N, the shards K = 1..N together check every board of BOARD_DIR
exactly once, no board twice, the shards' sizes differ by at most one, and
each shard's JUnit report reads back with junitparser (Debian's
python3-junitparser) and agrees with its exit code; with more runners than
boards, a runner without a board writes a valid empty report. The shards' reports merged by scripts/merge_junit.py are
one suite holding every board once; the merge refuses reports that overlap.
A suite with failing boards (several failed expectations each) and a bad
board file merges to the counts its whole run reports. The merge runs with
no site packages (-S), as under a python3 that lacks junitparser.
"""
import glob
import json
import os
import shutil
import subprocess
import sys

from junitparser import JUnitXml


def fail(why):
    print("FAIL:", why)
    sys.exit(1)


boardsim, board_dir, merge, work = sys.argv[1:5]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
suite = sorted(glob.glob(os.path.join(board_dir, "*.json")))
if len(suite) < 4:
    fail(f"only {len(suite)} boards in {board_dir}")


def shard(k, n):
    """The boards that shard k of n checked, read from its JUnit report."""
    report = os.path.join(work, f"shard-{k}-of-{n}.xml")
    run = subprocess.run([boardsim, "check", "--color", "never", "--shard", f"{k}/{n}", "--junit", report, board_dir],
                         capture_output=True, text=True, timeout=300)
    try:
        xml = JUnitXml.fromfile(report)
    except Exception as error:
        fail(f"shard {k}/{n}: the JUnit report does not read back: {error}")
    cases = [case for s in xml for case in s]
    if run.returncode != (0 if all(case.is_passed for case in cases) else 3):
        fail(f"shard {k}/{n} exits {run.returncode} for its results: {run.stdout}{run.stderr}")
    return report, [case.name for case in cases]


for n in (1, 2, 3, 5, 7):
    reports, seen, sizes = [], [], []
    for k in range(1, n + 1):
        report, names = shard(k, n)
        reports.append(report)
        seen += names
        sizes.append(len(names))
    twice = sorted({name for name in seen if seen.count(name) > 1})
    if twice:
        fail(f"N={n}: {len(twice)} boards checked by two shards: {twice[:3]}")
    if sorted(seen) != suite:
        fail(f"N={n}: the shards checked {len(seen)} boards, the suite has {len(suite)}: "
             f"missing {sorted(set(suite) - set(seen))}, extra {sorted(set(seen) - set(suite))}")
    if max(sizes) - min(sizes) > 1:
        fail(f"N={n}: uneven shards {sizes}")

    merged = os.path.join(work, f"merged-{n}.xml")
    run = subprocess.run([sys.executable, "-S", merge, merged] + reports, capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"N={n}: merging the shards' reports failed: {run.stdout}{run.stderr}")
    suites = list(JUnitXml.fromfile(merged))
    if [s.name for s in suites] != ["boardsim check"]:
        fail(f"N={n}: the merged report has the suites {[s.name for s in suites]}")
    names = [case.name for case in suites[0]]
    if sorted(names) != suite or suites[0].tests != len(suite):
        fail(f"N={n}: the merged report holds {len(names)} boards (says {suites[0].tests}), not the suite's {len(suite)}")

# More runners than boards: a runner left without a board still writes a
# valid, empty report and passes.
report, names = shard(len(suite) + 1, len(suite) + 1)
if names:
    fail(f"shard {len(suite) + 1}/{len(suite) + 1} of {len(suite)} boards checked {names}")

# Reports that overlap are refused, not merged into a board counted twice.
run = subprocess.run([sys.executable, "-S", merge, os.path.join(work, "overlap.xml"), reports[0], reports[0]],
                     capture_output=True, text=True)
if run.returncode == 0 or "in both" not in run.stderr:
    fail(f"merging a report with itself is not refused: {run.returncode} {run.stderr}")

# A suite that fails: six boards whose token and end expectations do not
# hold (two failures each), one that passes and a bad board file. Its three
# shards merged count what the whole run counts: a board is one failure
# however many of its expectations failed.
failing = os.path.join(work, "failing")
os.makedirs(failing)
for index, path in enumerate(suite[:7]):
    board = json.load(open(path))
    if index < 6:
        board["expect"] = {"end": "halted", "tokens": {"PcdBoardId": 99}}
    with open(os.path.join(failing, os.path.basename(path)), "w") as f:
        json.dump(board, f)
with open(os.path.join(failing, "zz-bad.json"), "w") as f:
    f.write('{"name": ')


def counts(report):
    suites = list(JUnitXml.fromfile(report))
    return [(s.name, s.tests, s.failures, s.errors) for s in suites]


whole = os.path.join(work, "failing-whole.xml")
subprocess.run([boardsim, "check", "--junit", whole, failing], capture_output=True, timeout=300)
parts = []
for k in (1, 2, 3):
    parts.append(os.path.join(work, f"failing-{k}-of-3.xml"))
    subprocess.run([boardsim, "check", "--shard", f"{k}/3", "--junit", parts[-1], failing], capture_output=True,
                   timeout=300)
merged = os.path.join(work, "failing-merged.xml")
run = subprocess.run([sys.executable, "-S", merge, merged] + parts, capture_output=True, text=True)
if run.returncode != 0:
    fail(f"merging the failing suite's shards failed: {run.stdout}{run.stderr}")
if counts(whole) != [("boardsim check", 8, 6, 1)]:
    fail(f"the failing suite's own report counts {counts(whole)}")
if counts(merged) != counts(whole):
    fail(f"the failing suite's shards merge to {counts(merged)}, its whole run says {counts(whole)}")
if "8 test cases, 7 failed or in error" not in run.stdout:
    fail(f"the merge's summary: {run.stdout}")

print(f"{len(suite)} boards: every shard count covers the suite once; the merged reports hold it whole")
