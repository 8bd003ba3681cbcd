// The lcov tracefile of the images' executed code.
#include "emu/Coverage.h"

#include <map>
#include <sstream>

namespace emu {

uint64_t Coverage::CountAt(Which Image, uint64_t Rva) const {
  const auto &C = Counts[Image == Which::Pei ? 0 : 1];
  auto It = C.find(Rva);
  return It == C.end() ? 0 : It->second;
}

std::string Coverage::Lcov(const std::string &TestName, const DebugInfo *Pei, const DebugInfo *Dxe) const {
  struct FileData {
    std::map<uint32_t, uint64_t> Lines;                                  // line -> count
    std::map<std::pair<uint32_t, std::string>, uint64_t> Functions;     // (line, name) -> count
  };
  std::map<std::string, FileData> Files; // by path, so the output is in path order
  for (Which Image : {Which::Pei, Which::Dxe}) {
    const DebugInfo *Info = Image == Which::Pei ? Pei : Dxe;
    if (Info == nullptr) {
      continue;
    }
    // A file number the debug information does not list would name no
    // source (or another's): refuse it rather than guess.
    auto CheckFile = [&](uint32_t File, const std::string &What) {
      if (File >= Info->Files.size()) {
        throw DebugInfoError(What + " names source file " + std::to_string(File) + ", but the " +
                             (Image == Which::Pei ? "PEI" : "DXE") + " image's debug information lists " +
                             std::to_string(Info->Files.size()));
      }
    };
    // Per image the most of a line's stretches; the images then add up (a
    // shared source runs in both).
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> Lines;
    for (const DebugInfo::Row &R : Info->Rows) {
      CheckFile(R.File, "the line-table row of line " + std::to_string(R.Line));
      uint64_t &Count = Lines[{R.File, R.Line}];
      Count = std::max(Count, CountAt(Image, R.Address));
    }
    for (const auto &[Where, Count] : Lines) {
      Files[Info->Files[Where.first]].Lines[Where.second] += Count;
    }
    for (const DebugInfo::Function &F : Info->Functions) {
      CheckFile(F.File, "function " + F.Name);
      Files[Info->Files[F.File]].Functions[{F.Line, F.Name}] += CountAt(Image, F.Low);
    }
  }

  std::ostringstream Out;
  for (const auto &[Path, Data] : Files) {
    Out << "TN:" << TestName << "\nSF:" << Path << "\n";
    // lcov keys a file's functions by name: a name declared on two lines
    // (overloads) gets its line added.
    std::map<std::string, unsigned> Uses;
    for (const auto &[Key, Count] : Data.Functions) {
      Uses[Key.second]++;
    }
    unsigned Hit = 0;
    std::ostringstream Records;
    for (const auto &[Key, Count] : Data.Functions) {
      std::string Name = Uses[Key.second] > 1 ? Key.second + "@" + std::to_string(Key.first) : Key.second;
      Out << "FN:" << Key.first << "," << Name << "\n";
      Records << "FNDA:" << Count << "," << Name << "\n";
      Hit += Count != 0;
    }
    Out << Records.str() << "FNF:" << Data.Functions.size() << "\nFNH:" << Hit << "\n";
    unsigned LinesHit = 0;
    for (const auto &[Line, Count] : Data.Lines) {
      Out << "DA:" << Line << "," << Count << "\n";
      LinesHit += Count != 0;
    }
    Out << "LF:" << Data.Lines.size() << "\nLH:" << LinesHit << "\nend_of_record\n";
  }
  return Out.str();
}

} // namespace emu
