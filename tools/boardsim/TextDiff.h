// Line diff for comparing two boot logs: Myers' O((N+M)D) algorithm in linear
// space, printed as a unified diff.
//
// Kept rather than Debian's dtl: bench/DiffBench.cpp measures both on boot
// logs, and on the common worst case (a timing change shifts every line's
// time) dtl takes many times the time and memory of this linear-space search.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace boardsim {

struct DiffOp {
  enum class Kind { Same, Remove, Add } What;
  size_t Line; // index in the old lines (Same, Remove) or the new lines (Add)
};

// A shortest edit script turning Old into New: Same and Remove walk the old
// lines in order, Add the new ones, removals before additions where they meet.
// Inputs so different that the search would cost more than MaxCost edits per
// part fall back to a longer but still correct script for that part.
std::vector<DiffOp> DiffLines(const std::vector<std::string> &Old, const std::vector<std::string> &New,
                              size_t MaxCost = 4096);

// The unified diff ("--- OldName", "+++ NewName", "@@ -a,b +c,d @@" hunks with
// Context lines around each change), one string per line; empty when the
// lines are the same.
std::vector<std::string> UnifiedDiff(const std::vector<std::string> &Old, const std::vector<std::string> &New,
                                     const std::string &OldName, const std::string &NewName, size_t Context = 3);

} // namespace boardsim
