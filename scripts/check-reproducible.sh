#!/usr/bin/env bash
# Builds the firmware files that ship twice with Debian's reprotest, varying
# what a build on another machine would vary, and compares them with
# diffoscope: the images, their PDBs and debug twins, the firmware files, the
# volume, the INF and DEC files and the dependency expressions. Exits 0 when
# every byte is the same; otherwise prints diffoscope's report (also kept in
# build-reprotest/diffoscope.txt) and exits 1.
#
# The variations: the build path, the time (faketime), the time zone, the
# locale, the umask, HOME, an added environment variable, the number of
# CPUs and the executable search path. Left out: the user and group (they
# need other accounts on the machine), the file order of directories (it
# needs FUSE, disorderfs), the host and domain names (they need a new
# namespace), and the kernel's reported version and address-space
# randomisation (setarch's personality flags, which the default seccomp
# profile of the CI's containers refuses).
#
# The host tools the image build uses (pe2te, mkfv, debugtwin) are built once
# in build/ beforehand; the two varied builds are builds of the firmware
# files alone (BOARD_IMAGES_ONLY) from a copy of the sources.
#
# reprotest, diffoscope and faketime are installed here (apt-get) when missing,
# not by scripts/setup.sh: the test command does not need them.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(reprotest diffoscope-minimal faketime)
scripts/install-missing.sh --no-install-recommends "${packages[@]}"

scripts/setup.sh
cmake --build build --target pe2te mkfv debugtwin --parallel "$(nproc)"
tools=$(pwd)/build

out=build-reprotest
rm -rf "$out"
mkdir -p "$out"
# What reprotest copies: the sources the image build reads.
source=$(mktemp -d)
trap 'rm -rf "$source"' EXIT
for part in CMakeLists.txt cmake include arch dxe pei integration; do
  cp -R "$part" "$source/"
done

# The build, run by reprotest in its varied copy of the sources; the files
# that ship are gathered in shipped/, which reprotest compares (the debug
# twins as debug-<name>, beside the images of the same names).
build="cmake -S . -B out -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBOARD_IMAGES_ONLY=ON -DBOARD_HOST_TOOLS_DIR=$tools >/dev/null && cmake --build out >/dev/null && \
  mkdir -p shipped && \
  cp out/BoardConfigDxe.efi out/BoardConfigDxe.pdb out/BoardConfigPei.te out/BoardConfigPei.pdb \
     out/BoardConfigDxe.ffs out/BoardConfigPei.ffs out/BoardConfig.fv out/BoardConfigDxe.inf out/BoardConfigPei.inf \
     out/BoardConfigPkg.dec out/BoardConfigDxe.depex out/BoardConfigPei.depex shipped/ && \
  cp out/debug/BoardConfigDxe.efi shipped/debug-BoardConfigDxe.efi && \
  cp out/debug/BoardConfigPei.pe32 shipped/debug-BoardConfigPei.pe32"

variations=-all,+build_path,+time,+timezone,+locales,+umask,+home,+environment,+num_cpus,+exec_path
status=0
reprotest --vary="$variations" --store-dir="$(pwd)/$out/store" \
          --diffoscope-arg=--text="$(pwd)/$out/diffoscope.txt" \
          -c "$build" "$source" 'shipped/*' >"$out/reprotest.log" 2>&1 || status=$?
if [ $status -ne 0 ]; then
  cat "$out/reprotest.log"
  [ -f "$out/diffoscope.txt" ] && cat "$out/diffoscope.txt"
  echo "check-reproducible: the two builds differ (reprotest exit $status; report in $out/)"
  exit 1
fi
grep -E '^(Reproducible|=======)' "$out/reprotest.log" || true
echo "check-reproducible: the shipped files are the same bytes under the variations $variations"
