#!/usr/bin/env bash
# Draws the boot chart the README shows (docs/boot-chart.svg): the busiest
# board on the images, on the instruction clock. The test boardsim_boot_chart
# checks the committed picture is the one boardsim draws now.
set -euo pipefail
cd "$(dirname "$0")/.."
build/boardsim plot boards/limits-platform-steps.json --image -o docs/boot-chart.svg
