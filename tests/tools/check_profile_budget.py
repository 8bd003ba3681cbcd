#!/usr/bin/env python3
"""The instruction profile of the default board, held to a budget.

usage: check_profile_budget.py BOARDSIM BUDGET

Boots the built-in board on the images with --profile --json and checks the
profile adds up (the phases and the exclusive counts each sum to the total, no
function's inclusive count is below its exclusive one, the entries ran once),
then that the total stays within BUDGET's instructions: a change that makes the
firmware do much more work fails here and shows in review.
"""
import json
import subprocess
import sys


def fail(why):
    print("FAIL:", why)
    sys.exit(1)


boardsim, budget_path = sys.argv[1:3]
budget = json.load(open(budget_path))["instructions"]
run = subprocess.run([boardsim, "--image", "--profile", "--json"], capture_output=True, text=True)
if run.returncode != 0:
    fail(f"boardsim --image --profile --json: exit {run.returncode}: {run.stderr}")
profile = json.loads(run.stdout)["profile"]
total = profile["instructions"]
if sum(p["instructions"] for p in profile["phases"]) != total:
    fail("the phases do not add up to the total")
if sum(f["exclusive"] for f in profile["functions"]) != total:
    fail("the functions' exclusive counts do not add up to the total")
for f in profile["functions"]:
    if f["inclusive"] < f["exclusive"]:
        fail(f"{f['function']}: inclusive {f['inclusive']} below exclusive {f['exclusive']}")
calls = {(f["image"], f["function"]): f["calls"] for f in profile["functions"]}
for entry in (("PEI", "BoardConfigPeiEntry"), ("DXE", "ImageEntry"), ("DXE", "OnLateInitTrigger")):
    if calls.get(entry) != 1:
        fail(f"{entry[1]} called {calls.get(entry)} times, not once")
if [p["phase"] for p in profile["phases"]] != ["PEI", "DXE start-up", "S3", "late-init", "consumers"]:
    fail(f"phases {[p['phase'] for p in profile['phases']]}")
if total > budget:
    fail(f"the default board's boot executes {total} instructions, over its budget of {budget} by {total - budget}")
print(f"the default board's boot executes {total} instructions (budget {budget})")
