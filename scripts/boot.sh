#!/usr/bin/env bash
# Builds the firmware images and boots the built-in default board on the
# virtual board. Extra arguments go to boardsim (for example: run boards/X.json).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --build build --target BoardConfigDxe boardsim $( [ -f pei/CMakeLists.txt ] && echo BoardConfigPei )
exec build/boardsim "$@"
