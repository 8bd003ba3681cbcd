// HOB list builder of the virtual board.
#include "sim/Hob.h"

#include "BoardGuids.h"

#include <algorithm>
#include <cstring>

namespace sim {

HobEntry HeapBufferHob(const HeapBufferHeader &Header, const std::vector<uint8_t> &Payload) {
  HobEntry Entry;
  Entry.Name = gHeapBufferHobGuid;
  Entry.Data.resize(sizeof(HeapBufferHeader));
  std::memcpy(Entry.Data.data(), &Header, sizeof Header);
  Entry.Data.insert(Entry.Data.end(), Payload.begin(), Payload.end());
  return Entry;
}

void *BuildHobList(Memory &Ram, const std::vector<HobEntry> &Hobs, bool EndList) {
  std::vector<uint8_t> Bytes;
  for (const HobEntry &Entry : Hobs) {
    size_t Start = Bytes.size();
    size_t Real = sizeof(EFI_HOB_GUID_TYPE) + Entry.Data.size();
    size_t Rounded = (Real + 7) & ~size_t(7);
    Bytes.resize(Start + Rounded, 0);
    EFI_HOB_GUID_TYPE Header{};
    Header.Header.HobType = Entry.Type;
    Header.Header.HobLength = Entry.Length.value_or((uint16_t)Rounded);
    Header.Name = Entry.Name;
    std::memcpy(&Bytes[Start], &Header, sizeof Header);
    std::copy(Entry.Data.begin(), Entry.Data.end(), Bytes.begin() + (ptrdiff_t)(Start + sizeof Header));
  }
  if (EndList) {
    EFI_HOB_GENERIC_HEADER End{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    size_t Start = Bytes.size();
    Bytes.resize(Start + sizeof End);
    std::memcpy(&Bytes[Start], &End, sizeof End);
  }
  // Room after the list, so that a broken list reads zeros of the board's
  // own rather than running off the arena.
  void *List = Ram.Allocate(Bytes.size() + 4096);
  std::copy(Bytes.begin(), Bytes.end(), static_cast<uint8_t *>(List));
  return List;
}

} // namespace sim
