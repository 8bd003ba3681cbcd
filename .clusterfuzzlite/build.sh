#!/bin/bash -eu
# Builds every fuzz target for a fuzzing service (ClusterFuzzLite, OSS-Fuzz)
# in the service's build image, from the repository as the current directory.
# The service sets CC, CXX, CFLAGS and CXXFLAGS (its sanitizer and coverage
# instrumentation), LIB_FUZZING_ENGINE (the engine's link flags), OUT (where
# the targets go), and WORK (scratch space). Into $OUT go, per target:
#   TARGET                     the fuzz target
#   TARGET_seed_corpus.zip     its seed corpora (fuzz/targets.sh)
#   TARGET.options             its libFuzzer options (fuzz/targets.sh)
#   TARGET.dict                its dictionary, where it has one
# and for all of them lib/ (the CPU emulator library, found through the
# targets' run path) and fuzz-data/ (the images, their linker maps and the
# board files that targets read besides their input; fuzz/FuzzData.h).
# scripts/test-fuzz-service.sh runs this on a project machine the way the
# service does.
repo=$(pwd)
build=$WORK/boardfw-build

# The firmware images are linked with lld-link; a toolchain that has lld
# alone gets the name (lld picks its flavour by the name it is called by).
mkdir -p "$WORK/bin"
if ! command -v lld-link >/dev/null && command -v lld >/dev/null; then
  ln -sf "$(command -v lld)" "$WORK/bin/lld-link"
fi
export PATH=$PATH:$WORK/bin

# The service's flags apply to the host code; the images are compiled for
# their own targets with their own flags (cmake/FirmwareImage.cmake).
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DCMAKE_C_FLAGS_RELEASE="" -DCMAKE_CXX_FLAGS_RELEASE="" \
  -DBOARD_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" -DCMAKE_BUILD_RPATH='$ORIGIN/lib' \
  -DBOARD_BUILD_TESTS=OFF -DBOARD_BUILD_BENCHMARKS=OFF -DBOARD_BUILD_FUZZERS=ON

source "$repo/fuzz/targets.sh"
targets=()
for source in "$repo"/fuzz/Fuzz*.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
cmake --build "$build" --target "${targets[@]}"

# The CPU emulator's library, under the name the targets ask for.
unicorn=$(sed -n 's/^UNICORN_LIBRARY:FILEPATH=//p' "$build/CMakeCache.txt")
soname=$(objdump -p "$unicorn" | sed -n 's/^ *SONAME *//p')
mkdir -p "$OUT/lib" "$OUT/fuzz-data/images" "$OUT/fuzz-data/boards"
cp "$(readlink -f "$unicorn")" "$OUT/lib/$soname"
# The images with their linker maps, from which the image runner names the
# images' functions as the host build names its own.
cp "$build/BoardConfigDxe.efi" "$build/BoardConfigPei.te" "$build"/BoardConfig*.map "$OUT/fuzz-data/images/"
cp "$repo"/boards/*.json "$OUT/fuzz-data/boards/"

for target in "${targets[@]}"; do
  cp "$build/fuzz/$target" "$OUT/"
  # Options: "-name=value" each, as fuzz/targets.sh gives them, become the
  # service's "name = value" lines; the dictionary is copied beside.
  {
    echo "[libfuzzer]"
    for option in $(fuzz_options "$target"); do
      name=${option#-}
      name=${name%%=*}
      value=${option#*=}
      if [ "$name" = dict ]; then
        cp "$value" "$OUT/$target.dict"
        value=$target.dict
      fi
      echo "$name = $value"
    done
  } >"$OUT/$target.options"
  # Seed corpora: every file of the target's seed folders, named by its path
  # in the repository, so that files of the same name in two folders both go in.
  # shellcheck disable=SC2046
  python3 - "$repo" "$OUT/${target}_seed_corpus.zip" $(fuzz_seeds "$target") <<'PY'
import os, sys, zipfile
repo, zip_path, folders = sys.argv[1], sys.argv[2], sys.argv[3:]
with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED) as z:
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                z.write(path, os.path.relpath(path, repo))
PY
done
echo "build.sh: ${#targets[@]} fuzz targets in $OUT"
