#!/usr/bin/env bash
# The firmware files that ship are the same bytes when the same sources are
# built again elsewhere: a copy of the sources in another, deeper folder is
# built in a build folder of another name (the images alone, with this
# build's host tools), under another time zone, locale and umask, and every
# shipped file is compared byte for byte with this build's.
#
#   check_reproducible_build.sh SOURCE_DIR BUILD_DIR WORK_DIR
#
# scripts/check-reproducible.sh is the thorough check (reprotest varies
# more, diffoscope explains a difference, and it covers the debug twins too);
# this one is fast enough for every test run: it leaves out the twins, whose
# second compile of every source would double its time.
set -euo pipefail
source_dir=$1 build_dir=$2 work=$3

shipped=(BoardConfigDxe.efi BoardConfigDxe.pdb BoardConfigPei.te BoardConfigPei.pdb
         BoardConfigDxe.ffs BoardConfigPei.ffs BoardConfig.fv
         BoardConfigDxe.inf BoardConfigPei.inf BoardConfigPkg.dec BoardConfigDxe.depex BoardConfigPei.depex)

rm -rf "$work"
copy="$work/another/and/longer/checkout"
mkdir -p "$copy"
# What the image build reads.
for part in CMakeLists.txt cmake include arch dxe pei integration; do
  cp -R "$source_dir/$part" "$copy/"
done

# Another build type and the images alone: only the firmware files'
# own flags may matter.
(
  umask 0077
  export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH=86400
  cmake -S "$copy" -B "$work/other-build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DBOARD_IMAGES_ONLY=ON -DBOARD_HOST_TOOLS_DIR="$build_dir" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; exit 1; }
  cmake --build "$work/other-build" --target BoardConfigVolume --parallel 2 >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
)

status=0
for file in "${shipped[@]}"; do
  if [ ! -f "$build_dir/$file" ]; then
    echo "this build has no $file"
    status=1
  elif [ ! -f "$work/other-build/$file" ]; then
    echo "the second build made no $file"
    status=1
  elif ! cmp -s "$build_dir/$file" "$work/other-build/$file"; then
    echo "$file differs between $build_dir and $work/other-build:"
    cmp -l "$build_dir/$file" "$work/other-build/$file" | head -5 || true
    status=1
  fi
done
# No folder of either build is left in a shipped file.
for folder in "$source_dir" "$build_dir" "$copy" "$work"; do
  for file in "${shipped[@]}"; do
    if [ -f "$work/other-build/$file" ] && grep -q -F -a "$folder" "$work/other-build/$file"; then
      echo "$file names the folder $folder"
      status=1
    fi
  done
done
[ $status -eq 0 ] && echo "${#shipped[@]} shipped files are the same bytes when built in $work/other-build"
exit $status
