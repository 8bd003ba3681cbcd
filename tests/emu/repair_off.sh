#!/usr/bin/env bash
# The repair to the emulator's store path, off (BOARDSIM_EMULATOR_REPAIR=off):
# boardsim says so, and the images give the same boots as with it, on every
# board of a few from the scenario suite (the busiest ones, and a board with
# the debug settings patched into the driver).
#   repair_off.sh BOARDSIM BOARDS_DIR
set -euo pipefail
boardsim=$1
boards=$2
fail() { echo "FAIL: $*"; exit 1; }

on=$("$boardsim" --version)
off=$(BOARDSIM_EMULATOR_REPAIR=off "$boardsim" --version)
[[ $on == *"store-path repair: active ("* ]] || fail "boardsim --version does not say the repair is active: $on"
[[ $off == *"store-path repair: off ("*"turned off by BOARDSIM_EMULATOR_REPAIR=off)"* ]] ||
  fail "boardsim --version does not say the repair is off: $off"
for name in default nic-vpd limits-platform-steps debug-output s3-close; do
  board=$boards/$name.json
  with=$("$boardsim" run "$board" --image --json) || true
  without=$(BOARDSIM_EMULATOR_REPAIR=off "$boardsim" run "$board" --image --json) || true
  [[ -n $with && $with == "$without" ]] || fail "$board boots differently without the repair"
done
echo PASS
