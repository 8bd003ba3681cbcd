#!/usr/bin/env bash
# Draws the boot chart the README shows (docs/boot-chart.svg): the busiest
# board, a reset loop with BMC retries. The test boardsim_boot_chart checks
# the committed picture is the one boardsim draws now.
set -euo pipefail
cd "$(dirname "$0")/.."
build/boardsim plot boards/straps-board14.json -o docs/boot-chart.svg
