#!/usr/bin/env python3
"""boardsim check's reports for CI, read back by independent readers.

usage: check_reports.py BOARDSIM DEFAULT_BOARD WORKDIR

Checks three boards: one that passes, one whose expectations do not hold
(two of them) and a bad board file. The JUnit XML is read with junitparser
(Debian's python3-junitparser), the JSON with Python's json module; both must
say the same: one test case per board, one failure per expectation with what
was expected and what was seen, an error for the bad file.
"""
import json
import os
import subprocess
import sys

from junitparser import Error, Failure, JUnitXml


def fail(why):
    print("FAIL:", why)
    sys.exit(1)


boardsim, default_board, work = sys.argv[1:4]
os.makedirs(work, exist_ok=True)
for name in os.listdir(work):
    os.remove(os.path.join(work, name))
board = json.load(open(default_board))
with open(os.path.join(work, "a-passes.json"), "w") as f:
    json.dump(board, f)
board["expect"]["tokens"]["PcdBoardId"] = 99
board["expect"]["end"] = "reset"
with open(os.path.join(work, "b-fails.json"), "w") as f:
    json.dump(board, f)
with open(os.path.join(work, "c-bad.json"), "w") as f:
    f.write('{"name": "broken", ')

xml_path = os.path.join(work, "report.xml")
run = subprocess.run([boardsim, "check", "--color", "never", "--junit", xml_path, work], capture_output=True, text=True)
if run.returncode != 1:
    fail(f"check with a bad board file exits {run.returncode}, not 1: {run.stdout}{run.stderr}")

suites = list(JUnitXml.fromfile(xml_path))
cases = {case.name: case for suite in suites for case in suite}
if len(cases) != 3:
    fail(f"{len(cases)} test cases, not 3: {sorted(cases)}")
passes, fails, bad = (cases[os.path.join(work, n)] for n in ("a-passes.json", "b-fails.json", "c-bad.json"))
if not passes.is_passed:
    fail("the passing board is not a passed test case")
results = [r for r in fails.result if isinstance(r, Failure)]
if len(results) != 2:
    fail(f"the failing board has {len(results)} failures, not 2")
messages = " | ".join(r.message for r in results)
for text in ("tokens.PcdBoardId: expected 0x63, seen 0xD", "end: expected reset, seen completed"):
    if text not in messages:
        fail(f"no failure says '{text}': {messages}")
if not any("expected 0x63" in (r.text or "") and "seen" in (r.text or "") for r in results):
    fail("the failure's text does not carry expected and seen")
if not any(isinstance(r, Error) for r in bad.result):
    fail("the bad board file is not an error")
if (suites[0].tests, suites[0].failures, suites[0].errors) != (3, 1, 1):
    fail(f"suite counts {suites[0].tests}/{suites[0].failures}/{suites[0].errors}, not 3/1/1")

run = subprocess.run([boardsim, "check", "--json", work], capture_output=True, text=True)
report = json.loads(run.stdout)
by_board = {b["board"]: b for b in report["boards"]}
if [by_board[os.path.join(work, n)]["result"] for n in ("a-passes.json", "b-fails.json", "c-bad.json")] != \
        ["passed", "failed", "bad board file"]:
    fail(f"JSON results differ: {report}")
json_failures = by_board[os.path.join(work, "b-fails.json")]["failures"]
if sorted((f["expected"], f["seen"]) for f in json_failures) != [("0x63", "0xD"), ("reset", "completed")]:
    fail(f"JSON failures differ: {json_failures}")
print("JUnit XML and JSON agree: 3 boards, 2 failed expectations, 1 bad board file")

run = subprocess.run([boardsim, "check", "--junit", os.path.join(work, "no-such-dir", "r.xml"), work],
                     capture_output=True, text=True)
if run.returncode != 1 or "cannot write" not in run.stderr:
    fail(f"an unwritable report path: exit {run.returncode}, {run.stderr}")
