// The debug-output parts of the virtual board and the "debug" section of
// board files.
#include "sim/DebugBoard.h"
#include "HexText.h"

#include "dxe/debug/DebugTrapChannel.h"
#include "dxe/debug/PostCodeChannel.h"
#include "sim/Hob.h"

#include <cstdio>
#include <cstring>

namespace sim {

using nlohmann::json;

namespace {
constexpr uint16_t kIoUartBase = 0x3F8;
constexpr uint64_t kMmioUartSize = 0x20;

// Memory-mapped registers lie in the board's device range. In RAM, the
// firmware's plain loads and stores and the device's registers would be the
// same bytes, and the two ways of running the firmware could not agree on
// which one it reached.
constexpr const char *kDeviceRangeText = "a memory address in the device range 0xC0000000-0xFFF7FFE0";

bool InDeviceRange(uint64_t Base) { return Base >= kDeviceRangeStart && Base <= kFlashBase - kMmioUartSize; }

} // namespace

// ---- Post-code frames -------------------------------------------------------

uint32_t PostCodeDecoder::Read(uint16_t Port, unsigned Width) { return 0xFFFFFFFF; }

void PostCodeDecoder::Write(uint16_t Port, unsigned Width, uint32_t Value) {
  if (Width == 4 && Value == PostCodeStartMarker) {
    Collecting = true;
    Text.clear();
  } else if (Width == 4 && Value == PostCodeEndMarker && Collecting) {
    Event E{EventKind::DebugText};
    E.Text = "post code " + text::Hex(Port);
    E.Bytes = std::move(Text);
    Text.clear();
    Collecting = false;
    Owner.Record(std::move(E));
  } else if (Width == 1 && Collecting) {
    Text.push_back((uint8_t)Value);
  } else {
    Collecting = false; // any other write breaks the frame (a fatal-error display, say)
  }
}

// ---- Debug-trap writes --------------------------------------------------------

namespace {
bool InLiveBlock(const Memory &Ram, uint64_t Address, uint64_t Length) {
  const auto &Blocks = Ram.Allocations();
  auto It = Blocks.upper_bound(Address);
  if (It == Blocks.begin()) {
    return false;
  }
  --It;
  return !It->second.Freed && Address - It->first <= It->second.Size && Length <= It->second.Size - (Address - It->first);
}
} // namespace

uint32_t DebugTrapDecoder::Read(uint16_t Port, unsigned Width) { return 0xFFFFFFFF; }

void DebugTrapDecoder::Write(uint16_t Port, unsigned Width, uint32_t Value) {
  // The board records the trap write (EDX, EAX, EBX) just before handing the
  // output to the port's device; EBX comes from that record.
  const auto &All = Owner.Log.All();
  if (All.empty() || All.back().Kind != EventKind::PortWriteTagged || (uint16_t)All.back().A != Port ||
      All.back().Value != Value) {
    return;
  }
  uint64_t Length = All.back().B;
  // Only 32 bits of the address travel in EAX, and the firmware's stack
  // (sim/FirmwareStack.h, or the image's in guest memory) is not the board's
  // to read: the text is read only from a live block of board RAM that holds
  // all of it.
  if (InLiveBlock(Owner.Ram, Value, Length)) {
    Event E{EventKind::DebugText};
    E.Text = "debug trap";
    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>((uintptr_t)Value);
    E.Bytes.assign(Bytes, Bytes + Length);
    Owner.Record(std::move(E));
  } else {
    // Most often the firmware's own stack, whose address differs between
    // host code and the images: the address stays in the event, out of the
    // text.
    Event E{EventKind::Note, 0, Value, Length};
    E.Text = "debug trap: " + std::to_string(Length) + " bytes outside board RAM, not readable";
    Owner.Record(std::move(E));
  }
}

// ---- The parts ------------------------------------------------------------------

DebugParts::DebugParts(Board &B)
    : IoUart(B, "serial 0x3F8", 1), MmioUart(B, "serial mmio " + text::Hex(kDefaultMmioUartBase), 4), PostCode(B),
      Trap(B), Owner(B) {
  IoUart.Base = kIoUartBase;
  MmioUart.Base = kDefaultMmioUartBase;
  B.Keep(Settings);
}

void DebugParts::MapMmioUart(uint64_t Base) {
  MmioUart.Base = Base;
  MmioUart.Name = "serial mmio " + text::Hex(Base);
  Owner.MapMmio(Base, kMmioUartSize, &MmioUart);
}

void DebugParts::FlushText() {
  IoUart.Flush();
  MmioUart.Flush();
}

DebugParts &DebugPartsOf(Board &B) {
  if (!B.Debug) {
    B.Debug = std::make_shared<DebugParts>(B);
    B.MapPorts(kIoUartBase, 8, &B.Debug->IoUart);
    B.MapMmio(kDefaultMmioUartBase, kMmioUartSize, &B.Debug->MmioUart);
    B.MapPorts(0x80, 1, &B.Debug->PostCode);
    B.MapPorts(DebugTrapPort, 1, &B.Debug->Trap);
  }
  return *B.Debug;
}

void StoreDebugSettings(const DebugSettings &Settings) {
  for (int Index = 0; Index < 8; Index++) {
    mDebugSettings.Signature[Index] = Settings.Signature[Index];
  }
  mDebugSettings.DebugOutputEnabled = Settings.DebugOutputEnabled;
  mDebugSettings.DebugTrapChannelEnabled = Settings.DebugTrapChannelEnabled;
  mDebugSettings.PostCodePort = Settings.PostCodePort;
  mDebugSettings.Reserved = Settings.Reserved;
  mDebugSettings.DefaultDebugLevelMask = Settings.DefaultDebugLevelMask;
  mDebugSettings.SerialPortBase = Settings.SerialPortBase;
}

void ResetDebugSettings() { StoreDebugSettings(kDefaultDebugSettings); }

const DebugSettings *MapDebugSettings(Board &B) {
  if (!B.Debug || !B.Debug->Settings) {
    return nullptr;
  }
  const DebugSettings &S = *B.Debug->Settings;
  if (S.PostCodePort != 0x80) {
    B.MapPorts(S.PostCodePort, 1, &B.Debug->PostCode);
    B.PostCodePorts.push_back(S.PostCodePort);
  }
  if (S.SerialPortBase > 0xFFFF && S.SerialPortBase != B.Debug->MmioUart.Base) {
    B.Debug->MapMmioUart(S.SerialPortBase);
  }
  return &S;
}

void LoadDebugSettings(Board &B) {
  ResetDebugSettings();
  if (const DebugSettings *S = MapDebugSettings(B)) {
    StoreDebugSettings(*S);
  }
}

std::vector<uint8_t> DebugTrapBufferPayload(uint16_t Capacity, uint16_t Used, uint8_t OutputEnabled,
                                            uint8_t Buffered, uint64_t LevelMask, uint32_t Signature) {
  std::vector<uint8_t> Payload(kDebugTrapBufferTextOffset + Capacity, 0);
  DebugTrapBuffer Fields{};
  Fields.Signature = Signature;
  Fields.Capacity = Capacity;
  Fields.Used = Used;
  Fields.OutputEnabled = OutputEnabled;
  Fields.Buffered = Buffered;
  Fields.LevelMask = LevelMask;
  std::memcpy(Payload.data(), &Fields, kDebugTrapBufferTextOffset);
  return Payload;
}

// ---- The "debug" section ---------------------------------------------------------

namespace {

LineStatusScript ReadLineScript(const JsonReader &R, const json &Node, const std::string &Path) {
  static const char *Expected = "\"ready\", \"never\" or {\"afterReads\": N}";
  LineStatusScript Script;
  if (Node.is_string()) {
    std::string Mode = Node.get<std::string>();
    if (Mode == "ready") {
      Script.How = LineStatusScript::Mode::Ready;
    } else if (Mode == "never") {
      Script.How = LineStatusScript::Mode::Never;
    } else {
      R.Fail(Path, Expected);
    }
    return Script;
  }
  if (!Node.is_object() || !Node.contains("afterReads")) {
    R.Fail(Path, Expected);
  }
  R.Object(Node, Path, {"afterReads"});
  Script.How = LineStatusScript::Mode::AfterReads;
  Script.Reads = (unsigned)R.Unsigned(Node["afterReads"], Path + ".afterReads", 1000000);
  return Script;
}

// Reads one UART's settings into Target (when given).
void ReadUart(const JsonReader &R, const json &Node, const std::string &Path, bool Memory, Uart16550 *Target,
              DebugParts *Parts) {
  if (Memory) {
    R.Object(Node, Path, {"base", "thre", "temt", "stuckAfterBytes"});
  } else {
    R.Object(Node, Path, {"thre", "temt", "stuckAfterBytes"});
  }
  LineStatusScript Thre, Temt;
  if (Node.contains("thre")) {
    Thre = ReadLineScript(R, Node["thre"], Path + ".thre");
  }
  if (Node.contains("temt")) {
    Temt = ReadLineScript(R, Node["temt"], Path + ".temt");
  }
  std::optional<uint64_t> Stuck;
  if (Node.contains("stuckAfterBytes")) {
    Stuck = R.Unsigned(Node["stuckAfterBytes"], Path + ".stuckAfterBytes");
  }
  std::optional<uint64_t> Base;
  if (Memory && Node.contains("base")) {
    Base = R.Unsigned(Node["base"], Path + ".base");
    if (!InDeviceRange(*Base)) {
      R.Fail(Path + ".base", kDeviceRangeText);
    }
  }
  if (Target != nullptr) {
    Target->Thre = Thre;
    Target->Temt = Temt;
    Target->StuckAfterBytes = Stuck;
    if (Base) {
      Parts->MapMmioUart(*Base);
    }
  }
}

DebugSettings ReadSettings(const JsonReader &R, const json &Node, const std::string &Path) {
  R.Object(Node, Path,
           {"debugOutputEnabled", "debugTrapChannelEnabled", "defaultDebugLevelMask", "postCodePort",
            "serialPortBase"});
  DebugSettings S = kDefaultDebugSettings;
  if (Node.contains("debugOutputEnabled")) {
    S.DebugOutputEnabled = (uint8_t)R.Unsigned(Node["debugOutputEnabled"], Path + ".debugOutputEnabled", 0xFF);
  }
  if (Node.contains("debugTrapChannelEnabled")) {
    S.DebugTrapChannelEnabled =
        (uint8_t)R.Unsigned(Node["debugTrapChannelEnabled"], Path + ".debugTrapChannelEnabled", 0xFF);
  }
  if (Node.contains("defaultDebugLevelMask")) {
    S.DefaultDebugLevelMask = R.Unsigned(Node["defaultDebugLevelMask"], Path + ".defaultDebugLevelMask");
  }
  if (Node.contains("postCodePort")) {
    S.PostCodePort = (uint16_t)R.Unsigned(Node["postCodePort"], Path + ".postCodePort", 0xFFFF);
  }
  if (Node.contains("serialPortBase")) {
    S.SerialPortBase = R.Unsigned(Node["serialPortBase"], Path + ".serialPortBase");
    if (S.SerialPortBase > 0xFFFF && !InDeviceRange(S.SerialPortBase)) {
      R.Fail(Path + ".serialPortBase", std::string("an I/O port (at most 0xFFFF) or ") + kDeviceRangeText);
    }
  }
  return S;
}

std::vector<uint8_t> ReadTrapBuffer(const JsonReader &R, const json &Node, const std::string &Path) {
  R.Object(Node, Path, {"signature", "capacity", "used", "outputEnabled", "buffered", "levelMask"});
  auto Field = [&](const char *Key, uint64_t Default, uint64_t Max) {
    return Node.contains(Key) ? R.Unsigned(Node[Key], Path + "." + Key, Max) : Default;
  };
  return DebugTrapBufferPayload((uint16_t)Field("capacity", 256, 0xF000), (uint16_t)Field("used", 0, 0xFFFF),
                                (uint8_t)Field("outputEnabled", 1, 0xFF), (uint8_t)Field("buffered", 0, 0xFF),
                                Field("levelMask", kDefaultDebugSettings.DefaultDebugLevelMask, UINT64_MAX),
                                (uint32_t)Field("signature", DebugTrapBufferSignature, 0xFFFFFFFF));
}

// Checks the section and, with a board, applies it.
void ReadDebugSection(const JsonReader &R, const json &Node, const std::string &Path, Board *B) {
  R.Object(Node, Path, {"settings", "uart", "mmioUart", "debugTrapBuffer"});
  DebugParts *Parts = B != nullptr ? &DebugPartsOf(*B) : nullptr;
  if (Node.contains("settings")) {
    DebugSettings S = ReadSettings(R, Node["settings"], Path + ".settings");
    if (Parts != nullptr) {
      Parts->Settings = S;
    }
  }
  if (Node.contains("uart")) {
    ReadUart(R, Node["uart"], Path + ".uart", false, Parts != nullptr ? &Parts->IoUart : nullptr, Parts);
  }
  if (Node.contains("mmioUart")) {
    ReadUart(R, Node["mmioUart"], Path + ".mmioUart", true, Parts != nullptr ? &Parts->MmioUart : nullptr, Parts);
  }
}

} // namespace

void ParseDebugSection(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &D) {
  ReadDebugSection(R, Node, Path, nullptr);
  if (Node.contains("debugTrapBuffer")) {
    // The shared buffer reaches the driver as a heap buffer HOB; a nonzero
    // DR3 tells the channel to look for it, unless the file sets DR3 itself
    // (the cpu section is parsed before this one).
    std::vector<uint8_t> Payload = ReadTrapBuffer(R, Node["debugTrapBuffer"], Path + ".debugTrapBuffer");
    HeapBufferHeader Header{};
    Header.Signature = kHeapBufferSignature;
    Header.Handle = DebugTrapBufferHandle;
    Header.Size = (uint32_t)Payload.size();
    Header.Active = 1;
    D.Hobs.push_back(HeapBufferHob(Header, Payload));
    auto Cpu = D.Document.find("cpu");
    if (Cpu == D.Document.end() || !Cpu->contains("dr3")) {
      D.Dr[3] = 1;
    }
  }
}

void ApplyDebugDescription(const BoardDescription &D, Board &B) {
  DebugParts &Parts = DebugPartsOf(B);
  if (D.Document.contains("debug")) {
    ReadDebugSection(JsonReader("(applied)"), D.Document["debug"], "$.debug", &B);
  }
  (void)Parts;
}

} // namespace sim
