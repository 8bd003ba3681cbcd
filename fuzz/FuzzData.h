// Where a fuzz target finds the files it reads besides its input (the images
// that ship, the board files). Run from the build, they are in the build
// directory and the repository; a fuzzing service runs the targets far from
// both, with those files in fuzz-data/ beside the target
// (.clusterfuzzlite/build.sh puts them there).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz {

// The file NAME of folder KIND ("images", "boards"): fuzz-data/KIND/NAME
// beside the running target when that exists, else BUILD_DIR/NAME. A file
// found in neither place stops the target: a target that quietly reads
// nothing would fuzz nothing.
inline std::string DataFile(const char *BuildDir, const char *Kind, const char *Name) {
  std::error_code Error;
  const std::filesystem::path Self = std::filesystem::read_symlink("/proc/self/exe", Error);
  std::filesystem::path Path = Self.parent_path() / "fuzz-data" / Kind / Name;
  if (Error || !std::filesystem::exists(Path, Error)) {
    Path = std::filesystem::path(BuildDir) / Name;
  }
  if (!std::filesystem::exists(Path, Error)) {
    std::fprintf(stderr, "fuzz target: no %s (looked in fuzz-data/%s beside the target and in %s)\n", Name, Kind,
                 BuildDir);
    std::abort();
  }
  return Path.string();
}

} // namespace fuzz
