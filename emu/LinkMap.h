// Symbols of an image from the linker map written beside it, so that the
// runner can name the firmware's functions in the trace (notify functions,
// the place of a fault) the way the host build names them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

class LinkMap {
public:
  // Reads an lld-link map; an unreadable or foreign file gives an empty map.
  static LinkMap Read(const std::string &Path);
  static LinkMap Parse(const std::string &Text);

  bool Empty() const { return Symbols.empty(); }
  // The symbol that starts exactly at Rva, or empty.
  std::string NameAt(uint64_t Rva) const;
  // The symbol at or below Rva ("Function" or "Function+0x12"), or empty.
  std::string Describe(uint64_t Rva) const;
  // The RVA of a symbol by its plain name; false when absent.
  bool Find(const std::string &Name, uint64_t &Rva) const;

private:
  struct Symbol {
    uint64_t Rva;
    std::string Name;
  };
  std::vector<Symbol> Symbols; // sorted by Rva
};

// The readable part of a decorated symbol: "?OnLateInitTrigger@@YAXPEAX0@Z"
// gives "OnLateInitTrigger", "_BoardConfigPeiEntry" gives
// "BoardConfigPeiEntry".
std::string PlainName(const std::string &Decorated);

} // namespace emu
