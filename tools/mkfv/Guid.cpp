// GUIDs in mkfv's byte form, read and written through the shared text forms
// (lib/text/GuidText.h) for the command line and dependency expressions.
#include "Guid.h"

#include "GuidText.h"
#include "PeImage.h"

namespace mkfv {

namespace {

// The byte form is EFI_GUID's little-endian layout: Data1, Data2 and Data3 low byte first, then
// Data4 as is. Data1 0x11223344 gives bytes 44 33 22 11.
Guid FromEfi(const EFI_GUID &Value) {
  Guid G;
  for (int Index = 0; Index < 4; Index++) {
    G.Bytes[Index] = (uint8_t)(Value.Data1 >> (8 * Index));
  }
  G.Bytes[4] = (uint8_t)Value.Data2;
  G.Bytes[5] = (uint8_t)(Value.Data2 >> 8);
  G.Bytes[6] = (uint8_t)Value.Data3;
  G.Bytes[7] = (uint8_t)(Value.Data3 >> 8);
  for (int Index = 0; Index < 8; Index++) {
    G.Bytes[8 + Index] = Value.Data4[Index];
  }
  return G;
}

// The inverse of FromEfi, so FromEfi(ToEfi(G)) equals G.
EFI_GUID ToEfi(const Guid &G) {
  const auto &B = G.Bytes;
  EFI_GUID Value = {(UINT32)(B[0] | B[1] << 8 | B[2] << 16 | (uint32_t)B[3] << 24), (UINT16)(B[4] | B[5] << 8),
                    (UINT16)(B[6] | B[7] << 8), {}};
  for (int Index = 0; Index < 8; Index++) {
    Value.Data4[Index] = B[8 + Index];
  }
  return Value;
}

} // namespace

Guid ParseGuid(const std::string &Text) {
  // A name is tried before the registry form, so text that matches a name resolves to that name's
  // GUID.
  if (const EFI_GUID *Named = text::GuidNamed(Text)) {
    return FromEfi(*Named);
  }
  EFI_GUID Value;
  if (!text::ParseGuid(Text, Value)) {
    throw image::Failure{"'" + Text +
                         "' is neither a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX) nor the name of one in "
                         "include/BoardGuids.h or include/ModuleGuids.h"};
  }
  return FromEfi(Value);
}

// Formatting goes through EFI_GUID, so the text matches the shared registry form that ParseGuid
// reads back.
std::string FormatGuid(const Guid &Value) { return text::GuidText(ToEfi(Value)); }

} // namespace mkfv
