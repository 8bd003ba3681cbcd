// HOB list builder of the virtual board.
#include "sim/Hob.h"

#include "BoardGuids.h"

#include <cstring>

namespace sim {

HobSpec HeapBufferHob(const HeapBufferHeader &Header, const std::vector<uint8_t> &Payload) {
  HobSpec Spec;
  Spec.Name = gHeapBufferHobGuid;
  Spec.Data.resize(sizeof(HeapBufferHeader));
  std::memcpy(Spec.Data.data(), &Header, sizeof Header);
  Spec.Data.insert(Spec.Data.end(), Payload.begin(), Payload.end());
  return Spec;
}

void *BuildHobList(Memory &Ram, const std::vector<HobSpec> &Hobs, bool EndList) {
  std::vector<uint8_t> Bytes;
  for (const HobSpec &Spec : Hobs) {
    size_t Start = Bytes.size();
    size_t Real = sizeof(EFI_HOB_GUID_TYPE) + Spec.Data.size();
    size_t Rounded = (Real + 7) & ~size_t(7);
    Bytes.resize(Start + Rounded, 0);
    EFI_HOB_GUID_TYPE Header{};
    Header.Header.HobType = Spec.Type;
    Header.Header.HobLength = Spec.Length.value_or((uint16_t)Rounded);
    Header.Name = Spec.Name;
    std::memcpy(&Bytes[Start], &Header, sizeof Header);
    std::memcpy(&Bytes[Start + sizeof Header], Spec.Data.data(), Spec.Data.size());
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
  std::memcpy(List, Bytes.data(), Bytes.size());
  return List;
}

} // namespace sim
