// GUID text and the names of the project's GUIDs, for mkfv's command line and
// dependency expressions.
#include "Guid.h"

#include "BoardGuids.h"
#include "ModuleGuids.h"
#include "PeImage.h"

#include <cctype>
#include <cstdio>

namespace mkfv {

namespace {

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

struct NamedGuid {
  const char *Name;
  const EFI_GUID &Value;
};

#define NAMED(Name) {#Name, Name}
const NamedGuid kNamedGuids[] = {
    NAMED(gBoardConfigPeiFileGuid),
    NAMED(gBoardConfigDxeFileGuid),
    NAMED(gEfiMetronomeArchProtocolGuid),
    NAMED(gBoardHooksProtocolGuid),
    NAMED(gLateInitTriggerProtocolGuid),
    NAMED(gPcdProtocolGuid),
    NAMED(gSetupItemControlProtocolGuid),
    NAMED(gHeapBufferListProtocolGuid),
    NAMED(gEfiDxeSmmReadyToLockProtocolGuid),
    NAMED(gEfiSmmCommunicationProtocolGuid),
    NAMED(gBoardHooksPpiGuid),
    NAMED(gPcdPpiGuid),
    NAMED(gEfiPeiReadOnlyVariable2PpiGuid),
    NAMED(gBoardI2cPpiGuid),
    NAMED(gChannelProgramPpiGuid),
    NAMED(gChannelTablePpiGuid),
    NAMED(gEfiPeiSmbus2PpiGuid),
    NAMED(gEfiPeiStallPpiGuid),
    NAMED(gBmcTransportPpiGuid),
};
#undef NAMED

int HexDigit(char C) {
  if (C >= '0' && C <= '9') {
    return C - '0';
  }
  C = (char)std::toupper((unsigned char)C);
  return C >= 'A' && C <= 'F' ? C - 'A' + 10 : -1;
}

// Reads Count hex digits of Text from At; -1 when one is not a hex digit.
int64_t HexField(const std::string &Text, size_t At, size_t Count) {
  int64_t Value = 0;
  for (size_t Index = 0; Index < Count; Index++) {
    int Digit = HexDigit(Text[At + Index]);
    if (Digit < 0) {
      return -1;
    }
    Value = Value << 4 | Digit;
  }
  return Value;
}

bool ParseRegistryForm(std::string Text, Guid &Out) {
  if (Text.size() == 38 && Text.front() == '{' && Text.back() == '}') {
    Text = Text.substr(1, 36);
  }
  if (Text.size() != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-') {
    return false;
  }
  int64_t Data1 = HexField(Text, 0, 8), Data2 = HexField(Text, 9, 4), Data3 = HexField(Text, 14, 4);
  if (Data1 < 0 || Data2 < 0 || Data3 < 0) {
    return false;
  }
  EFI_GUID Value = {(UINT32)Data1, (UINT16)Data2, (UINT16)Data3, {}};
  static const size_t kTailAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int Index = 0; Index < 8; Index++) {
    int64_t Byte = HexField(Text, kTailAt[Index], 2);
    if (Byte < 0) {
      return false;
    }
    Value.Data4[Index] = (UINT8)Byte;
  }
  Out = FromEfi(Value);
  return true;
}

} // namespace

Guid ParseGuid(const std::string &Text) {
  for (const NamedGuid &Named : kNamedGuids) {
    if (Text == Named.Name) {
      return FromEfi(Named.Value);
    }
  }
  Guid Value;
  if (!ParseRegistryForm(Text, Value)) {
    throw image::Failure{"'" + Text +
                         "' is neither a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX) nor the name of one in "
                         "include/BoardGuids.h or include/ModuleGuids.h"};
  }
  return Value;
}

std::string FormatGuid(const Guid &Value) {
  const auto &B = Value.Bytes;
  char Text[40];
  std::snprintf(Text, sizeof Text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", B[3], B[2],
                B[1], B[0], B[5], B[4], B[7], B[6], B[8], B[9], B[10], B[11], B[12], B[13], B[14], B[15]);
  return Text;
}

} // namespace mkfv
