// GUIDs as text.
#include "GuidText.h"

#include "BoardGuids.h"
#include "ModuleGuids.h"

#include <cstdio>

namespace text {

namespace {

// Value is a reference, so GuidNamed hands out the address of the header's own GUID object, not of
// a copy.
struct NamedGuid {
  const char *Name;
  const EFI_GUID &Value;
};

// The stringized identifier becomes the lookup name, so a name matches only its exact spelling in
// the headers.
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

// Count hex digits of Text from At; -1 when one is not a hex digit.
int64_t HexField(const std::string &Text, size_t At, size_t Count) {
  // At most 8 digits are read, so a valid result is at most 0xFFFFFFFF and can never equal -1;
  // "1F" gives 1, then 1 << 4 | 15 = 31.
  int64_t Value = 0;
  for (size_t Index = 0; Index < Count; Index++) {
    // Callers must keep At + Count inside Text; ParseGuid does so by checking the length first.
    char C = Text[At + Index];
    int Digit = C >= '0' && C <= '9'   ? C - '0'
                : C >= 'a' && C <= 'f' ? C - 'a' + 10
                : C >= 'A' && C <= 'F' ? C - 'A' + 10
                                       : -1;
    if (Digit < 0) {
      return -1;
    }
    Value = Value << 4 | Digit;
  }
  return Value;
}

} // namespace

bool ParseGuid(const std::string &Given, EFI_GUID &Out) {
  std::string Text = Given;
  // Braces are stripped only as a pair around 36 characters; a lone or extra brace then fails the
  // length check.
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
  // Where the eight Data4 byte pairs start: two before the last dash, six in the final 12-digit
  // group.
  static const size_t kTailAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int Index = 0; Index < 8; Index++) {
    int64_t Byte = HexField(Text, kTailAt[Index], 2);
    if (Byte < 0) {
      return false;
    }
    Value.Data4[Index] = (UINT8)Byte;
  }
  // Out is written only on success, so a false result leaves the caller's value as it was.
  Out = Value;
  return true;
}

std::string GuidText(const EFI_GUID &G) {
  char Text[40];
  // 36 characters and the terminator fit in 40; the text has no braces and parses back through
  // ParseGuid.
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

const EFI_GUID *GuidNamed(const std::string &Name) {
  for (const NamedGuid &Named : kNamedGuids) {
    if (Name == Named.Name) {
      return &Named.Value;
    }
  }
  return nullptr;
}

} // namespace text
