#!/usr/bin/env bash
# Installs what the build needs from Debian's packages, when it is missing,
# and configures the build directory. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

# uefitool-cli brings UEFIExtract, the independent reader the volume tests use;
# llvm-dev the disassembler debugtwin works out the images' call frames with;
# libclang-rt-dev the sanitizer runtimes of the asan build and the fuzzers;
# gdb and lldb the real clients of the image runner's debugger stub;
# pciutils gives lspci, whose -xxxx output boardsim import-pci reads; libdtl-dev the
# diff library bench/DiffBench.cpp measures boardsim's own diff against;
# lcov (genhtml), librsvg2-bin (rsvg-convert), python3-junitparser and nodejs
# the readers of the coverage, boot chart, JUnit and timeline tests;
# fonts-dejavu-core the boot chart's font, which the chart test measures with
# python3-fonttools after finding it with fontconfig's fc-match.
packages=(clang lld llvm llvm-dev libclang-rt-dev cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev libcli11-dev libunicorn-dev uefitool-cli
          gdb lldb
          pciutils libdtl-dev
          lcov librsvg2-bin python3-junitparser nodejs fonts-dejavu-core fontconfig python3-fonttools)
# npm comes with some builds of nodejs; Debian's own nodejs needs the npm package.
command -v npm >/dev/null || packages+=(npm)
scripts/install-missing.sh "${packages[@]}"

# The timeline tests read boardsim's trace-event files with an npm package,
# the workflow test validates the CI workflows with another and the SBOM test
# validates the SBOM with CycloneDX's library; each is
# installed into its test folder from its lock file (npm ci checks each
# package's integrity hash; no install scripts run).
for folder in tests/timeline tests/workflows tests/sbom; do
  if [ ! -d $folder/node_modules ]; then
    npm ci --prefix $folder --ignore-scripts --no-audit --no-fund >/dev/null
  fi
done

cmake --preset default >/dev/null
