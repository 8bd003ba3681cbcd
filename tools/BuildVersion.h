// What every tool's --version prints: the project's version (the one set in
// the CMake project) and, when the tool was built from a git checkout, the
// commit it was built from ("mkfv 1.0.0 (commit 0123456789ab)", with
// "+changes" when the checkout had changes not committed).
#pragma once

#include <string>

std::string VersionLine(const char *Tool);
