#!/usr/bin/env bash
# A system update replaces a header that a precompiled header was made from,
# with the package's own file time, older than the build: the next build
# makes the precompiled header again by itself (it used to stop with "...
# has been modified since the precompiled header ... was built").
#
# A small project precompiles a "system" header of its own folder through
# cmake/PrecompiledHeaders.cmake; the header is replaced by another of a
# different size and an older time, and the project is built again.
#
#   pch_follows_headers.sh SOURCE_DIR CXX_COMPILER WORKDIR
set -u
source_dir=$1
compiler=$2
work=$3
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work" && mkdir -p "$work/project/sys"
cd "$work/project" || exit 1
cat >CMakeLists.txt <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(PrecompiledHeaderFixture CXX)
set(CMAKE_CXX_STANDARD 20)
include(${source_dir}/cmake/PrecompiledHeaders.cmake)
add_executable(app main.cpp)
target_include_directories(app SYSTEM PRIVATE \${CMAKE_SOURCE_DIR}/sys)
board_precompile_headers(app <fixture.h> INCLUDES \${CMAKE_SOURCE_DIR}/sys)
CMAKE
printf '#include <fixture.h>\nint main() { return kAnswer; }\n' >main.cpp
printf '#pragma once\ninline constexpr int kAnswer = 1;\n' >sys/fixture.h
touch -d '2001-01-01 00:00:00' sys/fixture.h

cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER="$compiler" >"$work/configure.log" 2>&1 ||
  fail "the fixture does not configure: $(cat "$work/configure.log")"
cmake --build build >"$work/build1.log" 2>&1 || fail "the fixture does not build: $(cat "$work/build1.log")"
build/app; [ $? -eq 1 ] || fail "the first build does not read the header"

# The update: another header, with a time older than the build's files.
printf '#pragma once\n// updated\ninline constexpr int kAnswer = 22;\n' >sys/fixture.h
touch -d '2000-01-01 00:00:00' sys/fixture.h
touch main.cpp # and a source edited since, as in any incremental build
cmake --build build >"$work/build2.log" 2>&1 ||
  fail "the build after the header's update fails: $(grep -m1 'fatal error' "$work/build2.log" || grep -m1 error "$work/build2.log")"
build/app; [ $? -eq 22 ] || fail "the build after the update does not use the updated header"

# A build with nothing changed makes nothing again.
cmake --build build >"$work/build3.log" 2>&1
grep -q 'cmake_pch' "$work/build3.log" && fail "a build with nothing changed makes the precompiled header again"
echo "the precompiled header follows its system header's update"
