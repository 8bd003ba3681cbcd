#!/usr/bin/env bash
# Builds the fuzz targets as the fuzzing service does (.clusterfuzzlite/build.sh
# with the service's compilers, flags and folders, into build-fuzz-service/)
# and checks them as its build check does: every target in $OUT runs a few
# hundred inputs from its seed corpus with its options. Also checks that what
# $OUT holds stands on its own (the emulator library from $OUT/lib, the images
# from $OUT/fuzz-data with the build folder gone) and that the Dockerfile
# builds the libraries at the versions this project's machines use.
#   scripts/test-fuzz-service.sh [RUNS]      (RUNS per target, default 300)
# The Dockerfile itself needs a container engine and the service's registry,
# which these machines have not; CI builds it (.github/workflows/cflite-*.yml).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-300}
scripts/setup.sh
fail() { echo "test-fuzz-service.sh: FAIL: $*" >&2; exit 1; }

# The versions the Dockerfile builds are the ones Debian 12 gives this project.
installed() { dpkg-query -W -f='${Version}' "$1" | sed 's/^[0-9]*://; s/[-+~].*//'; }
grep -q -- "--branch $(installed libunicorn-dev)\(.post1\)\? " .clusterfuzzlite/Dockerfile ||
  fail "the Dockerfile does not build Unicorn $(dpkg-query -W -f='${Version}' libunicorn-dev)"
grep -q -- "--branch v$(installed nlohmann-json3-dev) " .clusterfuzzlite/Dockerfile ||
  fail "the Dockerfile does not build nlohmann-json $(installed nlohmann-json3-dev)"
grep -q -- "--branch v$(installed libcli11-dev) " .clusterfuzzlite/Dockerfile ||
  fail "the Dockerfile does not build CLI11 $(installed libcli11-dev)"

# The service's environment for an address-sanitizer build with libFuzzer.
root=$PWD/build-fuzz-service
rm -rf "$root"
mkdir -p "$root/out" "$root/work" "$root/src"
export SRC=$root/src WORK=$root/work OUT=$root/out
export CC=clang CXX=clang++
export CFLAGS="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
export CXXFLAGS="$CFLAGS"
export LIB_FUZZING_ENGINE="-fsanitize=fuzzer"
export SANITIZER=address FUZZING_ENGINE=libfuzzer ARCHITECTURE=x86_64 FUZZING_LANGUAGE=c++
start=$SECONDS
bash .clusterfuzzlite/build.sh >"$root/build.log" 2>&1 || { tail -30 "$root/build.log"; fail "build.sh failed"; }
echo "build.sh: $((SECONDS - start)) s"
# The service runs the targets without the build folder.
rm -rf "$WORK"

count=0
for fuzzer in "$OUT"/*; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] && grep -q LLVMFuzzerTestOneInput "$fuzzer" || continue
  target=$(basename "$fuzzer")
  [ -f "$OUT/${target}_seed_corpus.zip" ] || fail "$target has no seed corpus"
  [ -f "$OUT/$target.options" ] || fail "$target has no options"
  ldd "$fuzzer" | grep -q "libunicorn.so.2 => $OUT/lib/" ||
    { ldd "$fuzzer" | grep -q unicorn && fail "$target does not take the emulator library from \$OUT/lib"; }
  corpus=$root/corpus/$target
  mkdir -p "$corpus"
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
    "$OUT/${target}_seed_corpus.zip" "$corpus"
  # The options file's "name = value" lines, as libFuzzer flags; the
  # dictionary is named relative to $OUT, where the service runs the target.
  seeds=$(find "$corpus" -type f | wc -l)
  options=$(sed -n 's/^\([a-z_]*\) = \(.*\)$/-\1=\2/p' "$OUT/$target.options")
  start=$SECONDS
  # shellcheck disable=SC2086
  (cd "$OUT" && "$fuzzer" -runs="$runs" -seed=1 -rss_limit_mb=2560 -timeout=25 $options "$corpus" \
    >"$root/$target.log" 2>&1) || { tail -30 "$root/$target.log"; fail "$target failed"; }
  grep -q "^Done [0-9]* runs" "$root/$target.log" || { tail -5 "$root/$target.log"; fail "$target did not finish its runs"; }
  echo "$target: $runs runs in $((SECONDS - start)) s from $seeds seeds, options:" $options
  count=$((count + 1))
done
targets=$(ls fuzz/Fuzz*.cpp | wc -l)
[ $count -eq "$targets" ] || fail "$count fuzz targets in \$OUT, fuzz/ has $targets"
echo "$count fuzz targets built as the fuzzing service builds them, each ran $runs inputs"
