#!/usr/bin/env bash
# What this working tree's firmware does differently from another revision's
# (a branch, a tag, a commit), board by board: builds the images of both (the
# other in a temporary worktree) and runs boardsim compare over boards/ with
# the other revision's images as the base. Arguments after the revision go to
# compare (--markdown, --json, board files); the report goes to standard
# output, the builds' output to standard error. The exit code is compare's:
# 0 the same on every board, 3 some board changed, 1 or 2 an error.
#   scripts/compare-builds.sh BASE [compare arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: scripts/compare-builds.sh BASE [compare arguments...]" >&2; exit 2; }
base=$1
shift
images=(BoardConfigDxe BoardConfigPei BoardConfigDxeDebugTwin BoardConfigPeiPe32DebugTwin BoardConfigDxeSizeReport
        BoardConfigPeiSizeReport)
commit=$(git rev-parse --verify "$base^{commit}")
scripts/setup.sh >&2
cmake --build build --target boardsim "${images[@]}" --parallel "$(nproc)" >&2

work=$(mktemp -d)
cleanup() {
  git worktree remove --force "$work/base" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
git worktree add --detach "$work/base" "$commit" >&2
(
  cd "$work/base"
  cmake --preset default >/dev/null
  # A revision from before the debug twins and size reports builds its
  # images alone; compare then names functions by the linker map.
  cmake --build build --target "${images[@]}" --parallel "$(nproc)" ||
    cmake --build build --target BoardConfigDxe BoardConfigPei --parallel "$(nproc)"
) >&2
build/boardsim compare --base-pei-image "$work/base/build/BoardConfigPei.te" \
  --base-dxe-image "$work/base/build/BoardConfigDxe.efi" "$@"
