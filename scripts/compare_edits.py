"""The table of real edits behind scripts/compare-edits.sh, and its checks.

  compare_edits.py REPO WORKDIR

Each edit names the source file, the text it replaces and the new text, the
line of a snapshot (boards/snapshots/) that marks the boards the edit affects
(None: no board changes), and the text of the edited file at the line where
the first difference must start. The affected boards are found from the
snapshots, apart from compare: a board is affected when its log holds that
line.
"""
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

EDITS = [
    {
        "name": "changed stall",
        "file": "pei/DetectBoardStraps.cpp",
        "old": "constexpr UINTN kBmcRetryStallUs = 100000;",
        "new": "constexpr UINTN kBmcRetryStallUs = 150000;",
        "affects": r"stall 100000 us$",
        "at": "Stall->Stall(PeiServices, Stall, kBmcRetryStallUs);",
    },
    {
        "name": "port written twice",
        "file": "dxe/core/LateInit.cpp",
        "old": "  IoWrite8(kCmosDataPort, 0);\n",
        "new": "  IoWrite8(kCmosDataPort, 0);\n  IoWrite8(kCmosDataPort, 0);\n",
        "affects": r"out port 0x0071 \(8-bit\) <- 0x0$",
        "at": "IoWrite8(kCmosDataPort, 0);",
    },
    {
        "name": "changed Setup item",
        "file": "dxe/core/LateInit.cpp",
        "old": "SetupItems->HideItem(kSetupFormName, 1847);",
        "new": "SetupItems->HideItem(kSetupFormName, 1848);",
        # 1847 hidden by that line, not as one of the strap 444 list, where it follows 1845.
        "affects": r"^(?!.*Setup item 1845 hidden).*\n.*Setup item 1847 hidden$",
        "at": "HideItem(kSetupFormName, 1848);",
    },
    {
        "name": "new debug message",
        "file": "dxe/s3/QelS3Lib.cpp",
        "old": '  DebugPrint(DEBUG_S3, "QelS3SaveCloseTableCallBack\\n");\n',
        "new": '  DebugPrint(DEBUG_S3, "QelS3SaveCloseTableCallBack\\n");\n'
               '  DebugPrint(DEBUG_S3, "closing the S3 table\\n");\n',
        "affects": r"\] QelS3SaveCloseTableCallBack$",
        "at": "closing the S3 table",
    },
    {
        "name": "pure refactoring",
        "file": "dxe/core/LateInit.cpp",
        "old": "  return Identifier == 0x10FB8086 || Identifier == 0x15218086 || Identifier == 0x15338086;\n",
        "new": "  switch (Identifier) {\n  case 0x10FB8086:\n  case 0x15218086:\n  case 0x15338086:\n"
               "    return true;\n  default:\n    return false;\n  }\n",
        "affects": None,
        "at": None,
    },
]

IMAGE_TARGETS = ["BoardConfigDxe", "BoardConfigPei", "BoardConfigDxeDebugTwin", "BoardConfigPeiPe32DebugTwin",
                 "BoardConfigDxeSizeReport", "BoardConfigPeiSizeReport"]
# What compare reads of a build, in the layout it reads it.
IMAGE_FILES = ["BoardConfigDxe.efi", "BoardConfigDxe.efi.sizes", "BoardConfigDxe.map", "BoardConfigPei.te",
               "BoardConfigPei.te.sizes", "BoardConfigPeiPe32.map", "debug/BoardConfigDxe.efi",
               "debug/BoardConfigPei.pe32"]


def main():
    repo, work = Path(sys.argv[1]), Path(sys.argv[2])
    boards = repo / "boards"
    boardsim = repo / "build" / "boardsim"
    src = work / "src"
    shutil.rmtree(src, ignore_errors=True)
    src.mkdir(parents=True)
    # The sources as the working tree has them, without build output.
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=repo,
                           check=True, capture_output=True).stdout.split(b"\0")
    for name in filter(None, files):
        path = repo / name.decode()
        if path.is_file():
            (src / name.decode()).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, src / name.decode())
    subprocess.run(["cmake", "--preset", "default"], cwd=src, check=True, stdout=subprocess.DEVNULL)

    def build_images(into):
        done = subprocess.run(["cmake", "--build", str(src / "build"), "--target", *IMAGE_TARGETS, "--parallel", "2"],
                              capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"the images do not build:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
        for name in IMAGE_FILES:
            (into / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src / "build" / name, into / name)

    print("building the base images from a copy of the sources", flush=True)
    build_images(work / "base")
    failures = 0
    for edit in EDITS:
        print(f"== {edit['name']} ({edit['file']})", flush=True)
        source = src / edit["file"]
        original = source.read_text()
        if original.count(edit["old"]) != 1:
            sys.exit(f"{edit['file']}: the text to edit is there {original.count(edit['old'])} times, not once")
        edited = original.replace(edit["old"], edit["new"])
        source.write_text(edited)
        try:
            build_images(work / edit["name"])
        finally:
            source.write_text(original)
        lines = {n for n, text in enumerate(edited.splitlines(), 1) if edit["at"] and edit["at"] in text}
        images = ["--base-pei-image", work / "base/BoardConfigPei.te", "--base-dxe-image", work / "base/BoardConfigDxe.efi",
                  "--pei-image", work / edit["name"] / "BoardConfigPei.te",
                  "--dxe-image", work / edit["name"] / "BoardConfigDxe.efi"]
        done = subprocess.run([boardsim, "compare", boards, *images, "--json"], capture_output=True, text=True)
        (work / f"{edit['name']}.json").write_text(done.stdout)
        text = subprocess.run([boardsim, "compare", boards, *images], capture_output=True, text=True).stdout
        (work / f"{edit['name']}.txt").write_text(text)
        problems = check(edit, boards, lines, done.returncode, done.stdout, done.stderr)
        for problem in problems:
            print("  FAIL", problem)
        if problems:
            failures += 1
        else:
            changed = sum(b["result"] == "changed" for b in json.loads(done.stdout)["boards"])
            print(f"  {changed} boards changed, as expected" + (f", first difference at {edit['file']}:"
                  f"{','.join(map(str, sorted(lines)))}" if changed else ""))
    # With the edits undone, the copy builds the base images again, byte for byte.
    build_images(work / "again")
    for name in ["BoardConfigDxe.efi", "BoardConfigPei.te"]:
        if (work / "again" / name).read_bytes() != (work / "base" / name).read_bytes():
            print(f"FAIL: {name} differs from the base once the edits are undone")
            failures += 1
    print(f"reports in {work} (NAME.json and NAME.txt per edit)")
    if failures:
        sys.exit(f"{failures} edits not found as they should be")
    print("every edit found where it should be")


def check(edit, boards, lines, status, out, err):
    try:
        report = json.loads(out)
    except ValueError:
        return [f"compare exited {status} without a report: {err.strip()}"]
    expected = set()
    if edit["affects"]:
        pattern = re.compile(edit["affects"], re.M)
        expected = {str(boards / (log.stem + ".json")) for log in (boards / "snapshots").glob("*.log")
                    if pattern.search(log.read_text())}
    changed = {b["board"] for b in report["boards"] if b["result"] == "changed"}
    problems = []
    if changed != expected:
        problems.append(f"changed beyond the affected boards: {sorted(changed - expected)}; "
                        f"affected but not changed: {sorted(expected - changed)}")
    if status != (3 if expected else 0):
        problems.append(f"compare exited {status}, not {3 if expected else 0}")
    for board in report["boards"]:
        if board["result"] != "changed":
            continue
        place = board["where"]["new"]
        frames = [place] + place.get("calledFrom", [])
        if not any(f.get("file") == edit["file"] and f.get("line") in lines for f in frames):
            seen = [f"{f.get('function')} ({f.get('file')}:{f.get('line')})" for f in frames]
            problems.append(f"{board['board']}: the first difference starts at {seen}, "
                            f"not at {edit['file']}:{sorted(lines)}")
    return problems


if __name__ == "__main__":
    main()
