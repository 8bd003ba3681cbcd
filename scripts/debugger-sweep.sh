#!/usr/bin/env bash
# gdb's unwinding over the whole boots of the default board,
# boards/nic-vpd.json and boards/straps-board14.json, on each processor that
# runs an image there: every function's entry, middle and return, and the
# backtrace at every 100th instruction against the call stack the image
# runner tracks (tests/emu/debugger_sweep.py). Takes a few minutes; the tests
# run a slice of it (debugger_sweep).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --build build
exec bash tests/emu/debugger_sweep.sh build/boardsim 100 all default:dxe default:pei boards/nic-vpd.json:dxe \
  boards/straps-board14.json:dxe boards/straps-board14.json:pei
