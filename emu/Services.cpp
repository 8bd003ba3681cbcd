// Service tables for the images and the calls through them.
//
// Signature codes (one per argument of the board's function, in order):
//   w  a word, passed as it is (numbers, and pointers the board only keeps)
//   b  8 bits   h  16 bits   d  32 bits
//   q  64 bits (two stack words in IA-32 code)
//   e  an event the board handed out (checked against the board's events)
//   E  a pointer to a word where the board puts a handle of its own (an
//      event, a registration); the image gets the handle's guest address
//   H  a pointer to a handle word the board reads and writes (0: a new one)
//   g  a pointer to a GUID the board reads
//   z  a pointer to an ASCII string, u  to a UCS-2 string (read up to the NUL)
//   rN a pointer to N bytes the board reads, mN to N bytes it writes
//   N  a pointer to a pointer-sized word the board reads and writes
//   x  a pointer to a 32-bit word, y to a byte, that the board reads and writes
//   Bk a pointer to a buffer the board reads, Wk one it writes, whose size is
//      argument k (counted from 0; the word an N or y argument points at)
// The result code comes first: s status, b, d, q, v (none).
// Every pointer is checked against the guest memory and translated to the
// host memory behind it; a pointer into nothing ends the boot as a fault,
// as the image would have faulted on real hardware.
#include "emu/Services.h"

#include "sim/Board.h"
#include "uefi/Base.h"

#include "PeImage.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

namespace emu {

// ---- Shapes --------------------------------------------------------------------

namespace {
constexpr unsigned kTableHeader = 24;
Member Unserved(const char *Name) { return {Name, ""}; }
} // namespace

const Shape &BootServicesShape() {
  static const Shape S = {"BootServices",
                          kTableHeader,
                          {Unserved("RaiseTPL"),
                           Unserved("RestoreTPL"),
                           Unserved("AllocatePages"),
                           Unserved("FreePages"),
                           Unserved("GetMemoryMap"),
                           {"AllocatePool", "s:dwN"},
                           {"FreePool", "s:w"},
                           {"CreateEvent", "s:dwwwE"},
                           Unserved("SetTimer"),
                           Unserved("WaitForEvent"),
                           {"SignalEvent", "s:e"},
                           {"CloseEvent", "s:e"},
                           Unserved("CheckEvent"),
                           {"InstallProtocolInterface", "s:Hgdw"},
                           Unserved("ReinstallProtocolInterface"),
                           Unserved("UninstallProtocolInterface"),
                           Unserved("HandleProtocol"),
                           Unserved("Reserved"),
                           {"RegisterProtocolNotify", "s:geE"},
                           Unserved("LocateHandle"),
                           Unserved("LocateDevicePath"),
                           Unserved("InstallConfigurationTable"),
                           Unserved("LoadImage"),
                           Unserved("StartImage"),
                           Unserved("Exit"),
                           Unserved("UnloadImage"),
                           Unserved("ExitBootServices"),
                           Unserved("GetNextMonotonicCount"),
                           {"Stall", "s:w"},
                           Unserved("SetWatchdogTimer"),
                           Unserved("ConnectController"),
                           Unserved("DisconnectController"),
                           Unserved("OpenProtocol"),
                           Unserved("CloseProtocol"),
                           Unserved("OpenProtocolInformation"),
                           Unserved("ProtocolsPerHandle"),
                           Unserved("LocateHandleBuffer"),
                           {"LocateProtocol", "s:gwN"},
                           Unserved("InstallMultipleProtocolInterfaces"),
                           Unserved("UninstallMultipleProtocolInterfaces"),
                           Unserved("CalculateCrc32"),
                           Unserved("CopyMem"),
                           Unserved("SetMem"),
                           {"CreateEventEx", "s:dwwwgE"}}};
  return S;
}

const Shape &PeiServicesShape() {
  static const Shape S = {"PeiServices",
                          kTableHeader,
                          {{"InstallPpi", "s:ww"},
                           {"ReInstallPpi", "s:www"},
                           {"LocatePpi", "s:wgwNN"},
                           {"NotifyPpi", "s:ww"},
                           Unserved("GetBootMode"),
                           Unserved("SetBootMode"),
                           Unserved("GetHobList"),
                           Unserved("CreateHob"),
                           Unserved("FfsFindNextVolume"),
                           Unserved("FfsFindNextFile"),
                           Unserved("FfsFindSectionData"),
                           Unserved("InstallPeiMemory"),
                           Unserved("AllocatePages"),
                           {"AllocatePool", "s:wwN"},
                           Unserved("CopyMem"),
                           Unserved("SetMem"),
                           Unserved("ReportStatusCode"),
                           Unserved("ResetSystem"),
                           {"CpuIo", nullptr},
                           {"PciCfg", nullptr},
                           Unserved("FfsFindFileByName"),
                           Unserved("FfsGetFileInfo"),
                           Unserved("FfsGetVolumeInfo"),
                           Unserved("RegisterForShadow"),
                           Unserved("FindSectionData3"),
                           Unserved("FfsGetFileInfo2"),
                           Unserved("ResetSystem2"),
                           Unserved("FreePages")}};
  return S;
}

namespace {
Shape PcdShape(const char *Name) {
  return {Name,
          0,
          {Unserved("SetSku"), {"Get8", "b:w"}, Unserved("Get16"), {"Get32", "d:w"}, {"Get64", "q:w"},
           Unserved("GetPtr"), Unserved("GetBool"), Unserved("GetSize"), Unserved("Get8Ex"), Unserved("Get16Ex"),
           Unserved("Get32Ex"), Unserved("Get64Ex"), Unserved("GetPtrEx"), Unserved("GetBoolEx"),
           Unserved("GetSizeEx"), {"Set8", "s:wb"}, Unserved("Set16"), Unserved("Set32"), {"Set64", "s:wq"}}};
}
} // namespace

const Shape &ShapeOf(sim::BoardInterface Kind) {
  using K = sim::BoardInterface;
  static const Shape PcdProtocol = PcdShape("PcdProtocol");
  static const Shape PcdPpi = PcdShape("PcdPpi");
  static const Shape SetupItems = {"SetupItemControlProtocol", 0, {{"HideItem", "s:zh"}}};
  static const Shape Smm = {"SmmCommunicationProtocol", 0, {{"Communicate", "s:wwN"}}};
  static const Shape Variable = {"ReadOnlyVariable2Ppi", 0,
                                 {{"GetVariable", "s:wugxNW4"}, Unserved("NextVariableName")}};
  static const Shape Stall = {"StallPpi", 0, {{"Resolution", nullptr}, {"Stall", "s:www"}}};
  static const Shape Smbus = {"Smbus2Ppi",
                              0,
                              {{"Execute", "s:wwwdbNW5"}, Unserved("ArpDevice"), Unserved("GetArpMap"),
                               Unserved("Notify")},
                              true};
  static const Shape Bmc = {"BmcTransportPpi",
                            0,
                            {Unserved("Reserved0"), Unserved("Reserved1"), Unserved("Reserved2"),
                             {"SendCommand", "s:wbbbB5bW7y"}}};
  static const Shape I2c = {"BoardI2cPpi", 0, {Unserved("Reserved"), {"Write", "s:wbbbb"}, {"Read", "s:wbbby"}}};
  static const Shape Tables = {"ChannelTablePpi",
                               0,
                               {Unserved("Reserved"), {"FillTables", "s:m60m60m60"}, {"AssignChannel", "s:wbbbw"}}};
  static const Shape Program = {"ChannelProgramPpi", 0, {{"Program", "s:wbbbr60w"}}};
  switch (Kind) {
  case K::PcdProtocol: return PcdProtocol;
  case K::SetupItemControlProtocol: return SetupItems;
  case K::SmmCommunicationProtocol: return Smm;
  case K::PcdPpi: return PcdPpi;
  case K::ReadOnlyVariable2Ppi: return Variable;
  case K::StallPpi: return Stall;
  case K::Smbus2Ppi: return Smbus;
  case K::BmcTransportPpi: return Bmc;
  case K::BoardI2cPpi: return I2c;
  case K::ChannelTablePpi: return Tables;
  case K::ChannelProgramPpi: return Program;
  }
  return PcdProtocol;
}

bool IsPeiInterface(sim::BoardInterface Kind) {
  using K = sim::BoardInterface;
  return Kind != K::PcdProtocol && Kind != K::SetupItemControlProtocol && Kind != K::SmmCommunicationProtocol;
}

// ---- The service region ------------------------------------------------------------

ServiceRegion::ServiceRegion(std::string Name, uint64_t Guest, uint64_t Size)
    : RegionName(std::move(Name)), Base(Guest), Pages(Size), Used(kHookSlots * kHookStride) {
  // HLT in every hook slot: a hook address the processor ever executes
  // (rather than the board serving it) stops the emulation.
  std::memset(Pages.Data(), 0xF4, Used);
  Hooks.push_back({"return trap", nullptr, ""});
}

Region ServiceRegion::AsRegion() const { return {RegionName, Base, Pages.Size(), Pages.Data(), kRead | kWrite | kExecute}; }

uint64_t ServiceRegion::Allocate(uint64_t Size, uint64_t Alignment) {
  uint64_t Start = (Used + Alignment - 1) & ~(Alignment - 1);
  if (Start + Size > Pages.Size()) {
    throw Full();
  }
  Used = Start + Size;
  return Base + Start;
}

void ServiceRegion::Reset() {
  uint64_t First = kHookSlots * kHookStride;
  std::memset(Pages.Data() + First, 0, Used - First);
  Used = First;
  Hooks.resize(1);
  Handles.clear();
}

void ServiceRegion::KeepState(sim::Board &B) {
  struct Saved {
    uint64_t Used;
    size_t HookCount, HandleCount;
  };
  B.Keep(sim::Board::KeptPart{
      [this] { return std::shared_ptr<const void>(std::make_shared<Saved>(Saved{Used, Hooks.size(), Handles.size()})); },
      [this](const void *Kept) {
        const Saved &S = *static_cast<const Saved *>(Kept);
        Used = S.Used;
        Hooks.resize(std::min(Hooks.size(), S.HookCount));
        Handles.resize(std::min(Handles.size(), S.HandleCount));
      },
      [](const void *) { return sizeof(Saved); }});
}

uint64_t ServiceRegion::GuestHandle(const void *Host) {
  if (Host == nullptr) {
    return 0;
  }
  for (const auto &[Known, Guest] : Handles) {
    if (Known == Host) {
      return Guest;
    }
  }
  Handles.push_back({Host, Allocate(16, 16)});
  return Handles.back().second;
}

void *ServiceRegion::HostHandle(uint64_t Guest) const {
  for (const auto &[Known, At] : Handles) {
    if (At == Guest && Guest != 0) {
      return const_cast<void *>(Known);
    }
  }
  return nullptr;
}

uint64_t ServiceRegion::AddHook(Hook H) {
  if (Hooks.size() == kHookSlots) {
    throw std::runtime_error("the hook area is full");
  }
  Hooks.push_back(std::move(H));
  return Base + (Hooks.size() - 1) * kHookStride;
}

const Hook *ServiceRegion::FindHook(uint64_t Address) const {
  if (Address < Base || (Address - Base) % kHookStride != 0) {
    return nullptr;
  }
  uint64_t Index = (Address - Base) / kHookStride;
  return Index > 0 && Index < Hooks.size() ? &Hooks[Index] : nullptr;
}

uint64_t ServiceRegion::Twin(const Shape &S, const void *Native, unsigned Width) {
  const auto *From = static_cast<const uint8_t *>(Native);
  uint64_t Members = S.Members.size();
  uint64_t Size = S.HeaderBytes + Width * Members + (S.TrailingGuid ? 16 : 0);
  uint64_t Address = Allocate(Size, 8);
  uint8_t *To = HostOf(Address);
  std::memcpy(To, From, S.HeaderBytes);
  for (uint64_t Index = 0; Index < Members; Index++) {
    const Member &M = S.Members[Index];
    uint64_t NativeWord;
    std::memcpy(&NativeWord, From + S.HeaderBytes + 8 * Index, 8);
    uint64_t Value = NativeWord;
    if (M.Signature != nullptr) {
      bool Served = M.Signature[0] != 0 && NativeWord != 0;
      Value = AddHook({std::string(S.Name) + "." + M.Name, Served ? (void *)(uintptr_t)NativeWord : nullptr,
                       Served ? M.Signature : ""});
    }
    std::memcpy(To + S.HeaderBytes + Width * Index, &Value, Width);
  }
  if (S.TrailingGuid) {
    std::memcpy(To + S.HeaderBytes + Width * Members, From + S.HeaderBytes + 8 * Members, 16);
  }
  return Address;
}

// ---- Calls through the hooks ----------------------------------------------------------

uint64_t NarrowStatus(uint64_t Status) {
  return (Status >> 63) != 0 ? 0x80000000u | (Status & 0x7FFFFFFF) : Status & 0xFFFFFFFF;
}

uint64_t WidenStatus(uint64_t Status) {
  return (Status & 0x80000000u) != 0 ? (1ull << 63) | (Status & 0x7FFFFFFF) : Status;
}

namespace {

// The board's functions have the firmware's calling convention on the host;
// a function of fewer arguments ignores the extra ones, so one call shape
// serves all of them.
typedef uint64_t(EFIAPI *NativeFunction)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t);

__attribute__((no_sanitize("function"))) uint64_t CallNative(void *Function, const uint64_t (&Args)[8]) {
  return reinterpret_cast<NativeFunction>(Function)(Args[0], Args[1], Args[2], Args[3], Args[4], Args[5], Args[6],
                                                      Args[7]);
}

using image::Hex;

constexpr unsigned kMaxArguments = 8;
constexpr uint64_t kMaxString = 4096;

// Codes of arguments the board dereferences: these are checked against guest
// memory and handed over as host pointers (null stays null: the board's
// functions check it).
bool IsPointer(char Code) { return std::strchr("gzurmNxyBWEH", Code) != nullptr; }

struct Argument {
  char Code = 'w';
  unsigned Size = 0;  // rN/mN: bytes; Bk/Wk: the argument that holds the size
  uint64_t Guest = 0; // as the image passed it
  uint8_t *Host = nullptr;  // the guest memory it points at
  void *Pointer = nullptr;  // what the board gets: Host, or an aligned copy below
  uint64_t Word = 0;        // N, x: the word pointed at, kept here while the board works
  EFI_GUID Guid{};          // g: the image may pass any address; the board reads
  std::u16string Text;      //    GUIDs and characters whole (u)
};

std::vector<Argument> ParseSignature(const char *Code, char &Result) {
  Result = *Code++;
  if (*Code == ':') {
    Code++;
  }
  std::vector<Argument> Args;
  while (*Code != 0 && Args.size() < kMaxArguments) {
    Argument A;
    A.Code = *Code++;
    while (*Code >= '0' && *Code <= '9') {
      A.Size = A.Size * 10 + (unsigned)(*Code++ - '0');
    }
    Args.push_back(A);
  }
  return Args;
}

// The first Unit-byte NUL from Guest on, within kMaxString bytes of mapped
// memory: the string's host bytes, or null.
uint8_t *StringAt(const AddressSpace &Memory, uint64_t Guest, unsigned Unit) {
  for (uint64_t Offset = 0; Offset < kMaxString; Offset += Unit) {
    const uint8_t *At = Memory.Host(Guest + Offset, Unit);
    if (At == nullptr) {
      return nullptr;
    }
    if (At[0] == 0 && (Unit == 1 || At[1] == 0)) {
      return Memory.Host(Guest, Offset + Unit);
    }
  }
  return nullptr;
}

// Checks one argument against guest memory and prepares what the board gets.
// False when it points where the image has no memory the board can use.
bool Translate(Argument &A, const AddressSpace &Memory, unsigned Word) {
  switch (A.Code) {
  case 'b': A.Guest &= 0xFF; return true;
  case 'h': A.Guest &= 0xFFFF; return true;
  case 'd': A.Guest &= 0xFFFFFFFF; return true;
  case 'g':
    A.Host = Memory.Host(A.Guest, sizeof A.Guid);
    if (A.Host != nullptr) {
      std::memcpy(&A.Guid, A.Host, sizeof A.Guid);
      A.Pointer = &A.Guid;
    }
    break;
  case 'r': A.Pointer = A.Host = Memory.Host(A.Guest, A.Size); break;
  case 'm': A.Pointer = A.Host = Memory.Host(A.Guest, A.Size, kRead | kWrite); break;
  case 'y': A.Pointer = A.Host = Memory.Host(A.Guest, 1, kRead | kWrite); break;
  case 'x':
  case 'E':
  case 'H':
  case 'N': {
    unsigned Width = A.Code == 'x' ? 4 : Word;
    A.Host = Memory.Host(A.Guest, Width, kRead | kWrite);
    if (A.Host != nullptr) {
      std::memcpy(&A.Word, A.Host, Width); // the low bytes, on a little-endian host
      A.Pointer = &A.Word;
    }
    break;
  }
  case 'z': A.Pointer = A.Host = StringAt(Memory, A.Guest, 1); break;
  case 'u':
    A.Host = StringAt(Memory, A.Guest, 2);
    for (const uint8_t *At = A.Host; At != nullptr; At += 2) {
      A.Text.push_back((char16_t)(At[0] | At[1] << 8));
      if (A.Text.back() == 0) {
        A.Pointer = A.Text.data();
        break;
      }
    }
    break;
  default: return true;
  }
  return A.Host != nullptr;
}

} // namespace

void HookArea::Serve(GuestCpu &Cpu, uint64_t Address) {
  const Hook *H = Services.FindHook(Address);
  if (H == nullptr) {
    Cpu.Fault("a jump into the service area at " + Hex(Address) + ", where no table member leads");
  }
  bool X64 = Cpu.CpuMode() == GuestCpu::Mode::X64;
  uint64_t Sp = Cpu.StackPointer();
  if (X64 ? (Sp & 15) != 8 : (Sp & 3) != 0) {
    Cpu.Fault("the stack is misaligned at the call of " + H->Name + " (" + (X64 ? "RSP " : "ESP ") + Hex(Sp) + ")");
  }
  sim::Board &B = Cpu.Board();
  if (H->Native == nullptr) {
    sim::Event E{sim::EventKind::UnexpectedCall};
    E.Text = H->Name;
    B.Record(std::move(E));
    Cpu.Return(X64 ? EFI_UNSUPPORTED : NarrowStatus(EFI_UNSUPPORTED));
    return;
  }

  char Result;
  std::vector<Argument> Args = ParseSignature(H->Signature, Result);
  auto Bad = [&](size_t Index, const std::string &Why) {
    Cpu.Fault(H->Name + " was called with argument " + std::to_string(Index + 1) + " (" + Hex(Args[Index].Guest) +
              ") " + Why);
  };

  // The arguments by the convention, checked and translated; buffers whose
  // size another argument gives come last, once that argument is read.
  const AddressSpace &Memory = Cpu.Memory();
  unsigned Word = Cpu.WordSize();
  unsigned Slot = 0;
  for (Argument &A : Args) {
    A.Guest = Cpu.Argument(Slot++);
    if (A.Code == 'q' && !X64) {
      A.Guest = (A.Guest & 0xFFFFFFFF) | Cpu.Argument(Slot++) << 32;
    }
  }
  for (size_t Index = 0; Index < Args.size(); Index++) {
    Argument &A = Args[Index];
    if (A.Code == 'e') {
      void *Host = Services.HostHandle(A.Guest);
      bool Known = A.Guest == 0;
      for (const auto &Event : B.Dxe.Events()) {
        Known = Known || (Host != nullptr && Event.get() == Host);
      }
      if (!Known) {
        Bad(Index, "that is no event the board created");
      }
      A.Guest = (uint64_t)(uintptr_t)Host;
    } else if (!(IsPointer(A.Code) && A.Guest == 0) && !Translate(A, Memory, Word)) {
      Bad(Index, "pointing where the image has no memory the board can use");
    } else if (A.Code == 'H' && A.Host != nullptr && A.Word != 0) {
      void *Host = Services.HostHandle(A.Word);
      if (Host == nullptr) {
        Bad(Index, "pointing at " + Hex(A.Word) + ", which is no handle the board gave out");
      }
      A.Word = (uint64_t)(uintptr_t)Host;
    }
  }
  for (size_t Index = 0; Index < Args.size(); Index++) {
    Argument &A = Args[Index];
    if ((A.Code != 'B' && A.Code != 'W') || A.Guest == 0) {
      continue;
    }
    uint64_t Size = 0;
    if (A.Size < Args.size()) {
      const Argument &Of = Args[A.Size];
      Size = Of.Code == 'N' ? Of.Word : Of.Code == 'y' ? (Of.Host != nullptr ? *Of.Host : 0) : Of.Guest;
    }
    A.Pointer = A.Host = Memory.Host(A.Guest, Size == 0 ? 1 : Size, A.Code == 'W' ? kRead | kWrite : kRead);
    if (A.Host == nullptr && Size != 0) {
      Bad(Index, "with room for " + std::to_string(Size) + " bytes that the image does not have");
    }
  }

  uint64_t Native[kMaxArguments] = {};
  for (size_t Index = 0; Index < Args.size(); Index++) {
    Native[Index] = IsPointer(Args[Index].Code) ? (uint64_t)(uintptr_t)Args[Index].Pointer : Args[Index].Guest;
  }
  uint64_t Value = CallNative(H->Native, Native);

  // What the board wrote into the words it was given goes back at the
  // image's width.
  for (Argument &A : Args) {
    if ((A.Code == 'E' || A.Code == 'H') && A.Host != nullptr) {
      // Each handle the board gives an image takes a cell of the service
      // region: an image that makes handles without end runs out of them,
      // and that is the image's fault, not the runner's.
      try {
        A.Word = Services.GuestHandle((const void *)(uintptr_t)A.Word);
      } catch (const ServiceRegion::Full &) {
        Cpu.Fault(H->Name + " gave back a handle, and the image has used up the board's room for handles");
      }
    }
    if ((A.Code == 'N' || A.Code == 'E' || A.Code == 'H') && A.Host != nullptr) {
      if (!X64 && (A.Word >> 32) != 0) {
        Cpu.Fault(H->Name + " gave back " + Hex(A.Word) + ", which does not fit the image's 32-bit word");
      }
      std::memcpy(A.Host, &A.Word, Word);
    } else if (A.Code == 'x' && A.Host != nullptr) {
      std::memcpy(A.Host, &A.Word, 4);
    }
  }
  switch (Result) {
  case 's': Cpu.Return(X64 ? Value : NarrowStatus(Value)); break;
  case 'b': Cpu.Return(Value & 0xFF); break;
  case 'd': Cpu.Return(Value & 0xFFFFFFFF); break;
  case 'q': Cpu.Return(Value, true); break;
  default: Cpu.Return(0); break;
  }
}

} // namespace emu
