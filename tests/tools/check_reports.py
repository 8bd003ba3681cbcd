#!/usr/bin/env python3
"""boardsim check's reports for CI, read back by independent readers.

usage: check_reports.py BOARDSIM DEFAULT_BOARD HALTING_BOARD WORKDIR

Checks five boards: one that passes, one whose expectations do not hold
(two of them), a bad board file, one without expectations that halts and one
whose expected and seen texts hold the characters XML escapes (in a file
whose name holds them too). The JUnit XML is read with junitparser (Debian's
python3-junitparser), the JSON with Python's json module; both must say the
same: one test case per board, one failure per expectation with what was
expected and what was seen, how the boot ended (the halt code), an error for
the bad file. The text report counts the bad file apart. With the images
built, the same for image faults: what the image did and where.
"""
import json
import os
import shutil
import subprocess
import sys

from junitparser import Error, Failure, JUnitXml


def fail(why):
    print("FAIL:", why)
    sys.exit(1)


boardsim, default_board, halting_board, work = sys.argv[1:5]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
board = json.load(open(default_board))
with open(os.path.join(work, "a-passes.json"), "w") as f:
    json.dump(board, f)
board["expect"]["tokens"]["PcdBoardId"] = 99
board["expect"]["end"] = "reset"
with open(os.path.join(work, "b-fails.json"), "w") as f:
    json.dump(board, f)
with open(os.path.join(work, "c-bad.json"), "w") as f:
    f.write('{"name": "broken", ')
halting = json.load(open(halting_board))
del halting["expect"]
with open(os.path.join(work, "d-halts.json"), "w") as f:
    json.dump(halting, f)
SPECIALS = 'e-<&"\'.json'
board = json.load(open(default_board))
board["expect"] = {"debugText": {"post code 0x80": 'a<b & "c" \'d\''}, "absent": ["<- 0xD by PEI"]}
with open(os.path.join(work, SPECIALS), "w") as f:
    json.dump(board, f)

xml_path = os.path.join(work, "report.xml")
run = subprocess.run([boardsim, "check", "--color", "never", "--junit", xml_path, work], capture_output=True, text=True)
if run.returncode != 1:
    fail(f"check with a bad board file exits {run.returncode}, not 1: {run.stdout}{run.stderr}")

suites = list(JUnitXml.fromfile(xml_path))
cases = {case.name: case for suite in suites for case in suite}
if len(cases) != 5:
    fail(f"{len(cases)} test cases, not 5: {sorted(cases)}")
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
if (suites[0].tests, suites[0].failures, suites[0].errors) != (5, 3, 1):
    fail(f"suite counts {suites[0].tests}/{suites[0].failures}/{suites[0].errors}, not 5/3/1")
halts = cases[os.path.join(work, "d-halts.json")]
halt_failures = [r for r in halts.result if isinstance(r, Failure)]
if [r.message for r in halt_failures] != ["boot 1: end: expected completed, seen halted with code 0x90869"]:
    fail(f"the halting board's failure: {[r.message for r in halt_failures]}")
if "boot 1 ended: halted with code 0x90869" not in (halt_failures[0].text or ""):
    fail(f"the halting board's failure does not say how the boot ended: {halt_failures[0].text}")
if "no expectations: the boot must complete" not in (halts.system_out or "") or \
        "the boot completed" in (halts.system_out or ""):
    fail(f"the halting board's output: {halts.system_out}")
if "boot 1 ended: completed" not in (passes.system_out or ""):
    fail(f"the passing board's output does not say how the boot ended: {passes.system_out}")
# Expected and seen texts with quotes, <, > and & come back as they were.
specials = {r.message for r in cases[os.path.join(work, SPECIALS)].result if isinstance(r, Failure)}
debug_text = 'boot 1: debugText.post code 0x80: expected text containing "a<b & \\"c\\" \'d\'", seen '
absent = 'boot 1: absent: expected no line containing "<- 0xD by PEI", seen line '
if not any(m.startswith(debug_text) for m in specials) or \
        not any(m.startswith(absent) and m.endswith('<- 0xD by PEI"') for m in specials):
    fail(f"the failures with special characters: {specials}")

run = subprocess.run([boardsim, "check", "--json", work], capture_output=True, text=True)
report = json.loads(run.stdout)
by_board = {b["board"]: b for b in report["boards"]}
if [by_board[os.path.join(work, n)]["result"] for n in ("a-passes.json", "b-fails.json", "c-bad.json")] != \
        ["passed", "failed", "bad board file"]:
    fail(f"JSON results differ: {report}")
if (report["passed"], report["failed"], report["bad"]) != (1, 3, 1):
    fail(f"JSON counts {report['passed']}/{report['failed']}/{report['bad']}, not 1/3/1")
halted = by_board[os.path.join(work, "d-halts.json")]
if halted.get("note") != "no expectations: the boot must complete" or \
        halted.get("ended") != {"boot": 1, "how": "halted", "haltCode": 0x90869,
                                "text": "boot 1 ended: halted with code 0x90869"}:
    fail(f"the halting board in JSON: {halted}")
if "ended" in by_board[os.path.join(work, "c-bad.json")]:
    fail("a bad board file has an end")
json_failures = by_board[os.path.join(work, "b-fails.json")]["failures"]
if sorted((f["expected"], f["seen"]) for f in json_failures) != [("0x63", "0xD"), ("reset", "completed")]:
    fail(f"JSON failures differ: {json_failures}")

run = subprocess.run([boardsim, "check", "--color", "never", work], capture_output=True, text=True)
lines = run.stdout.splitlines()
if lines[-1] != "1 passed, 3 failed, 1 bad":
    fail(f"the text report's last line: {lines[-1]}")
at = lines.index("FAIL " + os.path.join(work, "d-halts.json") + " (no expectations: the boot must complete)")
if lines[at + 1:at + 5] != ["     boot 1 ended: halted with code 0x90869", "     boot 1: end",
                            "       expected completed", "       seen     halted with code 0x90869"]:
    fail(f"the text report of the halting board: {lines[at:at + 5]}")
print("JUnit XML, JSON and text agree: 5 boards, 5 failed expectations, a halt, 1 bad board file")

# An image that faults, and one that hangs: what, where and which rule.
dxe = os.path.join(os.path.dirname(boardsim), "MisbehavingDxe.efi")
if os.path.exists(dxe):
    faults = os.path.join(work, "faults")
    os.makedirs(faults, exist_ok=True)
    for name, mode in (("a-read-only.json", 1), ("b-hang.json", 6), ("c-dead-loop.json", 8)):
        with open(os.path.join(faults, name), "w") as f:
            json.dump({"name": name, "tokens": {"1000": mode}, "expect": {"end": "completed"}}, f)
    run = subprocess.run([boardsim, "check", "--image", "--dxe-image", dxe, "--json", faults],
                         capture_output=True, text=True)
    ends = {os.path.basename(b["board"]): b["ended"] for b in json.loads(run.stdout)["boards"]}
    read_only, hang = ends["a-read-only.json"], ends["b-hang.json"]
    if read_only["how"] != "image fault" or "write to read-only memory" not in read_only["fault"]["what"] or \
            not isinstance(read_only["fault"]["address"], int) or \
            not isinstance(read_only["fault"].get("dataAddress"), int) or \
            read_only["text"] != "boot 1 ended: image fault: " + read_only["fault"]["what"]:
        fail(f"the read-only write: {read_only}")
    if "and did not end: a hang" not in hang["fault"]["what"] or not hang["fault"].get("function") or \
            f"(at 0x{hang['fault']['address']:X}, {hang['fault']['function']})" not in hang["text"]:
        fail(f"the hang: {hang}")
    parked = ends["c-dead-loop.json"]
    if parked["how"] != "dead loop" or not isinstance(parked.get("address"), int) or not parked.get("function") or \
            parked["text"] != f"boot 1 ended: dead loop (at 0x{parked['address']:X}, {parked['function']})":
        fail(f"the dead loop names no place: {parked}")
    xml_path = os.path.join(work, "faults.xml")
    subprocess.run([boardsim, "check", "--image", "--dxe-image", dxe, "--junit", xml_path, faults],
                   capture_output=True, text=True)
    texts = " | ".join(r.text or "" for suite in JUnitXml.fromfile(xml_path) for case in suite for r in case.result)
    if hang["text"] not in texts or "seen     image fault: write to read-only memory" not in texts:
        fail(f"the JUnit failures do not say how the images faulted: {texts}")
    print(f"image faults reported with what and where: {hang['text']}")

run = subprocess.run([boardsim, "check", "--junit", os.path.join(work, "no-such-dir", "r.xml"), work],
                     capture_output=True, text=True)
if run.returncode != 1 or "cannot write" not in run.stderr:
    fail(f"an unwritable report path: exit {run.returncode}, {run.stderr}")

# What is checked says what it is: a directory named like a board file is a
# bad board file, not left out; an expectation of the run as a whole (the
# count of boots) is of no one boot.
more = os.path.join(work, "more")
os.makedirs(os.path.join(more, "a-dir.json"))
board = json.load(open(default_board))
board["expect"] = [{}, {}]
with open(os.path.join(more, "b-two-boots.json"), "w") as f:
    json.dump(board, f)
run = subprocess.run([boardsim, "check", "--json", more], capture_output=True, text=True)
by_board = {os.path.basename(b["board"]): b for b in json.loads(run.stdout)["boards"]}
if by_board.get("a-dir.json", {}).get("result") != "bad board file" or \
        "Is a directory" not in by_board["a-dir.json"].get("note", ""):
    fail(f"a directory named a-dir.json: {by_board.get('a-dir.json')}")
boots = [f for f in by_board["b-two-boots.json"]["failures"] if f["what"] == "boots"]
if len(boots) != 1 or boots[0]["boot"] is not None or boots[0]["expected"] != "2 boots (one per object)" or \
        boots[0]["seen"] != "1 boot, the last completed":
    fail(f"the count of boots in JSON: {by_board['b-two-boots.json']['failures']}")

# An image that cannot be read still gives reports that say why.
garbage = os.path.join(work, "garbage.bin")
with open(garbage, "wb") as f:
    f.write(b"not an image")
xml_path, json_path = os.path.join(work, "bad-image.xml"), os.path.join(work, "bad-image.json")
run = subprocess.run([boardsim, "check", "--dxe-image", garbage, "--junit", xml_path, "--json", default_board],
                     capture_output=True, text=True)
if run.returncode != 1 or f"bad image {garbage}" not in run.stderr:
    fail(f"check with a bad image: exit {run.returncode}, {run.stderr}")
report = json.loads(run.stdout)
if (report["passed"], report["failed"], report["bad"]) != (0, 0, 1) or \
        [(b["board"], b["result"]) for b in report["boards"]] != [(garbage, "bad image")] or \
        not report["boards"][0].get("note"):
    fail(f"the JSON report of a bad image: {report}")
if not os.path.exists(xml_path):
    fail("check with a bad image writes no JUnit report")
cases = [case for suite in JUnitXml.fromfile(xml_path) for case in suite]
errors = [r for case in cases for r in case.result if isinstance(r, Error)]
if [case.name for case in cases] != [garbage] or len(errors) != 1 or errors[0].type != "bad image" or \
        report["boards"][0]["note"] != errors[0].message:
    fail(f"the JUnit report of a bad image: {[(c.name, [(r.type, r.message) for r in c.result]) for c in cases]}")
print("a directory named like a board file, the count of boots and a bad image are reported")
