#!/usr/bin/env bash
# The project's one version (CMakeLists.txt) where a user or a tool looks:
# every tool's --version (with the commit, when built from a git checkout),
# the INF files' VERSION_STRING and the DEC's PACKAGE_VERSION (major.minor),
# and the DXE image's PE/COFF image version fields as llvm-readobj shows them.
# (The firmware files' version sections are read by UEFIExtract in
# check_volume.sh.)
#
#   check_versions.sh VERSION SOURCE_DIR BUILD_DIR READOBJ BOARDSIM MKFV PE2TE DEBUGTWIN
set -u
version=$1 source_dir=$2 build_dir=$3 readobj=$4
shift 4
status=0
fail() { echo "FAIL: $*"; status=1; }

major=${version%%.*}
rest=${version#*.}
minor=${rest%%.*}

commit=""
if [ -e "$source_dir/.git" ] && command -v git >/dev/null; then
  commit=$(git -C "$source_dir" rev-parse --short=12 HEAD 2>/dev/null || true)
fi
for tool in "$@"; do
  name=$(basename "$tool")
  line=$("$tool" --version | head -1) || fail "$name --version failed"
  if [ -n "$commit" ]; then
    [[ "$line" =~ ^"$name $version (commit $commit"(\+changes)?")"$ ]] ||
      fail "$name --version says '$line', not '$name $version (commit $commit)'"
  else
    [ "$line" = "$name $version" ] || fail "$name --version says '$line', not '$name $version'"
  fi
done

define() { sed -n "s/^[[:space:]]*$2[[:space:]]*=[[:space:]]*\([^[:space:]]*\).*/\1/p" "$1"; }
for inf in BoardConfigPei.inf BoardConfigDxe.inf; do
  seen=$(define "$build_dir/$inf" VERSION_STRING)
  [ "$seen" = "$major.$minor" ] || fail "$inf: VERSION_STRING is '$seen', not '$major.$minor'"
done
seen=$(define "$build_dir/BoardConfigPkg.dec" PACKAGE_VERSION)
[ "$seen" = "$major.$minor" ] || fail "BoardConfigPkg.dec: PACKAGE_VERSION is '$seen', not '$major.$minor'"

headers=$("$readobj" --file-headers "$build_dir/BoardConfigDxe.efi")
for field in "MajorImageVersion: $major" "MinorImageVersion: $minor"; do
  grep -q "^ *$field\$" <<<"$headers" || fail "BoardConfigDxe.efi: no '$field' in its header"
done
[ $status -eq 0 ] && echo "version $version shown by $# tools, the INF and DEC files and the DXE image's header"
exit $status
