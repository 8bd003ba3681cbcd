#!/usr/bin/env bash
# Builds the Debian package (CPack's DEB generator, its dependencies computed
# by dpkg-shlibdeps), checks it with lintian (no error; each warning kept has
# its reason in packaging/lintian-overrides), unpacks it into a fresh root
# and boots, with the programs and images it installed, the built-in board
# and straps-board14.json, each with the firmware compiled in and on the
# images: every log must be the build tree's, byte for byte.
#
# The package's file is left in build/ (board-firmware_<version>_<arch>.deb).
# help2man, lintian and dpkg-dev are installed here (apt-get) when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(help2man lintian dpkg-dev)
scripts/install-missing.sh --no-install-recommends "${packages[@]}"

scripts/setup.sh
cmake --build build --parallel "$(nproc)" --target boardsim mkfv pe2te debugtwin BoardConfigVolume \
  BoardConfigDxeDebugTwin BoardConfigPeiPe32DebugTwin BoardServicesSymbols man_pages package_changelog sbom
rm -f build/board-firmware_*.deb
(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/board-firmware_*.deb)
echo "check-package: $deb"
dpkg-deb --field "$deb" Package Version Depends

# lintian: errors fail; warnings are listed (none is expected: the kept ones
# are overridden with their reasons).
lintian --fail-on error,warning --tag-display-limit 0 "$deb"

# A fresh root holding nothing but the package.
root=$(mktemp -d)
elsewhere=$(mktemp -d)
trap 'rm -rf "$root" "$elsewhere"' EXIT
dpkg-deb -x "$deb" "$root"
installed=$root/usr/bin/boardsim
for tool in boardsim mkfv pe2te debugtwin; do
  "$root/usr/bin/$tool" --version | head -1
  [ -f "$root/usr/share/man/man1/$tool.1.gz" ] || { echo "check-package: no manual page for $tool"; exit 1; }
done

# The same commands with the build tree's boardsim and the installed one,
# each run outside the checkout; the installed one finds its images in
# share/board-firmware without an option.
board=straps-board14.json
repo=$(pwd)
status=0
compare() {
  local name=$1
  shift
  local shown="boardsim ${*//@BOARDS@\//}"
  local a=0 b=0
  (cd "$elsewhere" && "$repo/build/boardsim" "${@//@BOARDS@/$repo/boards}" --color never) \
    >"$elsewhere/$name.tree" 2>&1 || a=$?
  (cd "$elsewhere" && "$installed" "${@//@BOARDS@/$root/usr/share/board-firmware/boards}" --color never) \
    >"$elsewhere/$name.installed" 2>&1 || b=$?
  if [ $a -ne $b ] || ! cmp -s "$elsewhere/$name.tree" "$elsewhere/$name.installed"; then
    echo "check-package: $shown differs installed (exit $b) from the build tree (exit $a):"
    diff "$elsewhere/$name.tree" "$elsewhere/$name.installed" | head -20 || true
    status=1
  else
    echo "check-package: $shown gives the same log installed ($(wc -l <"$elsewhere/$name.tree") lines, exit $a)"
  fi
}
compare built-in-host
compare built-in-images --image
compare board-host run "@BOARDS@/$board"
compare board-images run "@BOARDS@/$board" --image
[ $status -eq 0 ] && echo "check-package: $deb installs, passes lintian and boots the same as the build tree"
exit $status
