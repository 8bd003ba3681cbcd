#!/usr/bin/env bash
# Coverage of the host build: builds the host code with clang's source-based
# coverage (the coverage preset, build-coverage/), runs every test and the
# scenario suite (boardsim check over boards/, both ways, which the tests
# include), and writes
#   build-coverage/html/index.html     the report, line by line
#   build-coverage/summary.txt         llvm-cov's per-file summary
#   build-coverage/per-directory.txt   lines, functions and branches per source folder
# Coverage is information here: nothing fails on a figure. The images' own
# coverage comes from `boardsim check --image --coverage` (docs/image-runner.md).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
out=build-coverage

# What the build and the tests need (Debian packages, the tests' npm
# packages), as the other commands do: the first run in a fresh clone too.
scripts/setup.sh

cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$jobs"
rm -rf "$out/profiles" && mkdir -p "$out/profiles"
# A failing test is reported but does not stop the report.
ctest --preset coverage --parallel "$jobs" || echo "coverage.sh: some tests failed; the report covers what ran"
llvm-profdata merge -sparse "$out"/profiles/*.profraw -o "$out/coverage.profdata"

# Every host program the tests run.
objects=()
for program in tests/unit_tests boardsim tools/pe2te/pe2te tools/mkfv/mkfv tools/debugtwin/debugtwin; do
  [ -x "$out/$program" ] && objects+=(-object "$out/$program")
done
first=${objects[1]}
rest=("${objects[@]:2}")
# Sources are named as compiled, possibly through build-coverage/.. (a
# compiler cache with a base directory makes them relative to the build).
# llvm-cov warns "N functions have mismatched data" (10 here): inline
# functions of a header that one program includes but never calls
# (text::HexBytes in pe2te, mkfv and debugtwin; sim::PeiCore::Ppis,
# emu::GdbStub::Port and a few more in boardsim; EFI_ERROR and GuidEqual in
# mkfv) are in that program's coverage map with hash 0 and no counters, while
# the profile holds them with their real hash from the programs that call
# them. `llvm-cov report OBJECT -instr-profile ... -dump` names them. Nothing
# is lost: each is counted from the programs that run it.
ignore='(^|/)(tests|fuzz|bench|generated)/|^/usr/'
llvm-cov show "$first" "${rest[@]}" -instr-profile "$out/coverage.profdata" -format=html \
  -output-dir "$out/html" -ignore-filename-regex="$ignore" -show-line-counts-or-regions >/dev/null
llvm-cov report "$first" "${rest[@]}" -instr-profile "$out/coverage.profdata" \
  -ignore-filename-regex="$ignore" >"$out/summary.txt"
llvm-cov export "$first" "${rest[@]}" -instr-profile "$out/coverage.profdata" -summary-only \
  -ignore-filename-regex="$ignore" >"$out/summary.json"

# Per folder of the sources (dxe/core, sim, tools/boardsim, ...).
python3 - "$out/summary.json" "$PWD" >"$out/per-directory.txt" <<'PY'
import json, os, sys
data, root = json.load(open(sys.argv[1])), sys.argv[2]
folders = {}
for f in data["data"][0]["files"]:
    folder = os.path.dirname(os.path.relpath(os.path.normpath(os.path.join(root, "build-coverage", f["filename"])), root))
    totals = folders.setdefault(folder, {k: [0, 0] for k in ("lines", "functions", "branches")})
    for kind in totals:
        totals[kind][0] += f["summary"][kind]["covered"]
        totals[kind][1] += f["summary"][kind]["count"]
def cell(c, n):
    return f"{c:5}/{n:<5} {100.0 * c / n:5.1f}%" if n else f"{'-':>19}"
print(f"{'folder':24} {'lines':>19} {'functions':>19} {'branches':>19}")
for folder in sorted(folders):
    t = folders[folder]
    print(f"{folder:24} {cell(*t['lines'])} {cell(*t['functions'])} {cell(*t['branches'])}")
PY
cat "$out/per-directory.txt"
echo "report: $out/html/index.html"
