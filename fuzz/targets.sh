# The fuzz targets' libFuzzer options and fixed seed corpora, one place for
# the short runs of the tests (fuzz/smoke.sh) and the long campaigns
# (scripts/fuzz.sh). Sourced with the repository as the current directory's
# root in $repo.
#   fuzz_options TARGET   prints the options
#   fuzz_seeds TARGET     prints the seed corpus directories
fuzz_options() {
  case $1 in
  # Entropic scheduling costs this target more time per execution than it
  # gains: most inputs are board files the parser refuses in microseconds.
  FuzzBoardBoot) echo "-max_len=4096 -dict=$repo/fuzz/board.dict -entropic=0" ;;
  FuzzBoardDescription) echo "-max_len=4096 -dict=$repo/fuzz/board.dict" ;;
  FuzzFormat | FuzzVpd | FuzzGdbPacket) echo "-max_len=1024" ;;
  FuzzHobList | FuzzFirmwareFiles | FuzzImageLoader | FuzzPciImport) echo "-max_len=4096" ;;
  # An image the emulator gives up on leaves that emulator behind, by design.
  FuzzImageBoot) echo "-max_len=64 -detect_leaks=0" ;;
  # Whole board files (the largest of boards/ is about 50 KiB); the mutator
  # keeps them valid. A board whose devices wait at their limits takes
  # seconds to boot twice under the sanitizers: slow, not hung (the image
  # runner ends a hang itself).
  FuzzBothWays) echo "-max_len=131072 -detect_leaks=0 -timeout=120" ;;
  *) echo "unknown fuzz target $1" >&2; return 1 ;;
  esac
}

fuzz_seeds() {
  case $1 in
  FuzzBoardBoot) echo "$repo/boards $repo/tests/boards" ;;
  FuzzBoardDescription) echo "$repo/fuzz/corpus/FuzzBoardDescription $repo/boards $repo/tests/boards" ;;
  # Boards of the suite without the slow ones at their limits (the mutator
  # still splices their sections in).
  FuzzBothWays) echo "$repo/fuzz/corpus/FuzzBothWays" ;;
  *) echo "$repo/fuzz/corpus/$1" ;;
  esac
}
