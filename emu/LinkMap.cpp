// Reading the "Publics by Value" table of an lld-link map.
#include "emu/LinkMap.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace emu {

std::string PlainName(const std::string &Decorated) {
  if (Decorated.size() > 1 && Decorated[0] == '?' && Decorated[1] != '?') {
    return Decorated.substr(1, Decorated.find('@') - 1);
  }
  if (Decorated.size() > 1 && Decorated[0] == '_') {
    return Decorated.substr(1);
  }
  return Decorated;
}

// The whole file is read into memory first, so Parse sees the same text a test can pass it
// directly.
LinkMap LinkMap::Read(const std::string &Path) {
  std::ifstream In(Path);
  if (!In) {
    return LinkMap();
  }
  std::stringstream Text;
  Text << In.rdbuf();
  return Parse(Text.str());
}

LinkMap LinkMap::Parse(const std::string &Text) {
  LinkMap Map;
  std::istringstream Lines(Text);
  std::string Line;
  unsigned long long Preferred = 0;
  bool InPublics = false;
  while (std::getline(Lines, Line)) {
    // Every later symbol has this base subtracted to become an RVA; symbols read before this line
    // is seen use a base of 0.
    if (Line.find("Preferred load address is") != std::string::npos) {
      std::sscanf(Line.c_str() + Line.find("is") + 2, "%llx", &Preferred);
      continue;
    }
    if (Line.find("Publics by Value") != std::string::npos) {
      InPublics = true;
      continue;
    }
    if (!InPublics) {
      continue;
    }
    std::istringstream Fields(Line);
    std::string Place, Name, Value;
    // A public line is "Place Name Value", where Place is 13 characters with ':' at index 4 (four
    // digits, ':', eight digits); headers and blank lines fail this test and are skipped.
    if (!(Fields >> Place >> Name >> Value) || Place.size() != 13 || Place[4] != ':') {
      continue;
    }
    unsigned long long Address = 0;
    // Addresses below the preferred base are dropped, since the unsigned subtraction would wrap.
    if (std::sscanf(Value.c_str(), "%llx", &Address) != 1 || Address < Preferred) {
      continue;
    }
    Map.Symbols.push_back({Address - Preferred, PlainName(Name)});
  }
  // The stable sort keeps the map's order among names that share an RVA: NameAt then returns the
  // first of them, Describe the last.
  std::stable_sort(Map.Symbols.begin(), Map.Symbols.end(),
                   [](const Symbol &A, const Symbol &B) { return A.Rva < B.Rva; });
  return Map;
}

std::string LinkMap::NameAt(uint64_t Rva) const {
  auto It = std::lower_bound(Symbols.begin(), Symbols.end(), Rva,
                             [](const Symbol &S, uint64_t Value) { return S.Rva < Value; });
  return It != Symbols.end() && It->Rva == Rva ? It->Name : std::string();
}

std::string LinkMap::Describe(uint64_t Rva) const {
  auto It = std::upper_bound(Symbols.begin(), Symbols.end(), Rva,
                             [](uint64_t Value, const Symbol &S) { return Value < S.Rva; });
  // Symbols 0x1000 "A" and 0x1040 "B" with Rva 0x1052: upper_bound gives end, one step back is B,
  // so the result is "B+0x12"; an Rva below 0x1000 stays at begin and gets "".
  if (It == Symbols.begin()) {
    return "";
  }
  --It;
  if (It->Rva == Rva) {
    return It->Name;
  }
  char Offset[24];
  std::snprintf(Offset, sizeof Offset, "+0x%llX", (unsigned long long)(Rva - It->Rva));
  return It->Name + Offset;
}

// A linear search that stops at the first symbol with that name, in RVA order.
bool LinkMap::Find(const std::string &Name, uint64_t &Rva) const {
  for (const Symbol &S : Symbols) {
    if (S.Name == Name) {
      Rva = S.Rva;
      return true;
    }
  }
  return false;
}

} // namespace emu
