#!/usr/bin/env bash
# boardsim compare on small real edits of the firmware sources (the table is
# in scripts/compare_edits.py): a copy of the sources is built as it is (the
# base), then each edit is made to the copy, its images built and compared
# with the base over boards/, and undone. Each edit must change exactly the
# boards it affects, with the first difference at the edited line; the pure
# refactoring none. Each edit rebuilds one source file and links the images
# again: a few minutes in all.
#   scripts/compare-edits.sh [WORKDIR]     (the reports stay in WORKDIR when given)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --build build --target boardsim --parallel "$(nproc)"
if [ $# -gt 0 ]; then
  mkdir -p "$1"
  work=$(cd "$1" && pwd)
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
/usr/bin/python3 scripts/compare_edits.py "$(pwd)" "$work"
