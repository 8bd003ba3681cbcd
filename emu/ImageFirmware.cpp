// The firmware way of the image runner.
#include "emu/ImageFirmware.h"
#include "emu/Guest.h"
#include "emu/Services.h"

#include "dxe/debug/DebugSettings.h"
#include "sim/Board.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace emu {

ImageLayout ImageLayout::DxeAbove4G() {
  ImageLayout L;
  L.DxeServices = 0x300000000000;
  L.DxeStack = 0x300000100000;
  L.DxeImage = 0x300000200000;
  return L;
}

// The images beside the program (the build folder), or else where an
// installation puts them: ../share/board-firmware from the program's folder
// (bin/).
ImageOptions DefaultImageOptions() {
  std::string Directory = ".";
  char Path[PATH_MAX];
  ssize_t Length = readlink("/proc/self/exe", Path, sizeof Path - 1);
  if (Length > 0) {
    Path[Length] = 0;
    Directory = Path;
    Directory = Directory.substr(0, Directory.rfind('/'));
  }
  std::string Installed = Directory + "/../share/board-firmware";
  if (access((Directory + "/BoardConfigDxe.efi").c_str(), F_OK) != 0 &&
      access((Installed + "/BoardConfigDxe.efi").c_str(), F_OK) == 0) {
    Directory = Installed;
  }
  ImageOptions Options;
  Options.PeiImage = Directory + "/BoardConfigPei.te";
  Options.DxeImage = Directory + "/BoardConfigDxe.efi";
  return Options;
}

namespace {

// The linker map beside an image: X.map, or the map of the PE32 image a TE
// image was converted from (XPe32.map).
LinkMap MapBeside(const std::string &ImagePath) {
  std::string Stem = ImagePath.substr(0, ImagePath.rfind('.'));
  LinkMap Map = LinkMap::Read(Stem + ".map");
  return Map.Empty() ? LinkMap::Read(Stem + "Pe32.map") : Map;
}

Image ReadImage(const std::string &Path, uint16_t Machine, Image::Format Want, const char *Kind) {
  try {
    Image I = Image::Read(Path, Machine);
    if (I.Kind != Want) {
      throw ImageError(std::string("not a ") + Kind + " image");
    }
    return I;
  } catch (const ImageError &Error) {
    throw BadImage(Path, Error.what());
  }
}

constexpr uint64_t kServiceRegionSize = 64u << 10;
constexpr uint64_t kPeiStackSize = 64u << 10;
constexpr uint64_t kDxeStackSize = 128u << 10;

uint64_t PageUp(uint64_t Value) { return (Value + kPageSize - 1) & ~(kPageSize - 1); }

} // namespace

ImageSet::ImageSet(ImageOptions O) : Options(std::move(O)) {
  Pei = ReadImage(Options.PeiImage, kMachineI386, Image::Format::Te, "TE");
  Dxe = ReadImage(Options.DxeImage, kMachineAmd64, Image::Format::Pe32Plus, "PE32+");
  PeiMap = MapBeside(Options.PeiImage);
  DxeMap = MapBeside(Options.DxeImage);
}

std::string ImageSet::Describe(uint64_t Guest) const {
  for (bool ForPei : {true, false}) {
    const Image &File = ForPei ? Pei : Dxe;
    uint64_t At = ForPei ? Options.Layout.PeiImage : Options.Layout.DxeImage;
    if (Guest >= At && Guest - At < File.MemorySize()) {
      return (ForPei ? PeiMap : DxeMap).Describe(Guest - File.BaseFor(At));
    }
  }
  return "";
}

// One image laid out in guest memory.
struct LoadedImage {
  const Image *File = nullptr;
  const LinkMap *Map = nullptr;
  uint64_t Address = 0; // where its first byte lies
  uint64_t Base = 0;    // where its RVA 0 is
  std::unique_ptr<HostPages> Pages; // whole pages, from the one that holds Address

  LoadedImage(const Image &I, const LinkMap &M, uint64_t At)
      : File(&I), Map(&M), Address(At), Base(I.BaseFor(At)),
        Pages(std::make_unique<HostPages>(At - PageStart() + I.MemorySize())) {}
  uint64_t PageStart() const { return Address & ~(kPageSize - 1); }
  bool Holds(uint64_t Guest) const { return Guest >= PageStart() && Guest - PageStart() < Pages->Size(); }
  std::string Describe(uint64_t Guest) const { return Holds(Guest) ? Map->Describe(Guest - Base) : ""; }
  // The image as loaded afresh: its code and data as the file has them.
  // Returns the stretch [first, end) of guest addresses that this changed:
  // what the last boot, a debugger or the board's patch wrote into the
  // image since it was laid out (empty when nothing was).
  std::pair<uint64_t, uint64_t> LayOut() {
    if (!Fresh) {
      Fresh = std::make_unique<HostPages>(Pages->Size());
      File->LayOut(Fresh->Data() + (Address - PageStart()), Address);
    }
    // Page by page: a boot changes a few pages of data, and a comparison of
    // whole pages is what the C library does fastest.
    const uint8_t *From = Fresh->Data();
    uint8_t *To = Pages->Data();
    uint64_t First = Pages->Size(), End = 0;
    for (uint64_t At = 0; At < Pages->Size(); At += kPageSize) {
      uint64_t Length = std::min<uint64_t>(kPageSize, Pages->Size() - At);
      if (std::memcmp(To + At, From + At, Length) != 0) {
        std::memcpy(To + At, From + At, Length);
        First = std::min(First, At);
        End = At + Length;
      }
    }
    if (End == 0) {
      return {0, 0};
    }
    return {PageStart() + First, PageStart() + End};
  }

private:
  std::unique_ptr<HostPages> Fresh; // the image as the file lays it out here
};

struct ImageSet::Machine {
  Machine(const ImageSet &Set, bool ForPei)
      : Image(ForPei ? Set.Pei : Set.Dxe, ForPei ? Set.PeiMap : Set.DxeMap,
              ForPei ? Set.Options.Layout.PeiImage : Set.Options.Layout.DxeImage),
        Stack(ForPei ? kPeiStackSize : kDxeStackSize),
        StackBase(ForPei ? Set.Options.Layout.PeiStack : Set.Options.Layout.DxeStack),
        Services(ForPei ? "PEI services" : "DXE services",
                 ForPei ? Set.Options.Layout.PeiServices : Set.Options.Layout.DxeServices, kServiceRegionSize),
        Hooks(Services), Pei(ForPei), Observer(Set.Options.ObservePei == ForPei ? Set.Options.Observer : nullptr),
        Watcher(Set.Options.Watcher) {}

  // The processor, made on first use (and made again when its emulator
  // aborted in an earlier boot).
  GuestCpu &Processor() {
    if (Cpu && Cpu->Broken()) {
      Cpu.reset();
    }
    if (!Cpu) {
      Cpu = std::make_unique<GuestCpu>(Pei ? GuestCpu::Mode::Ia32 : GuestCpu::Mode::X64, Hooks,
                                       [this](uint64_t A) { return Image.Describe(A); });
      Cpu->SetStackTop(StackBase + Stack.Size());
      if (Observer != nullptr) {
        Cpu->Observe(Observer);
      }
      if (Watcher != nullptr) {
        Cpu->ReportExecution(Watcher, Pei ? Which::Pei : Which::Dxe, Image.Base, Image.PageStart(),
                             Image.PageStart() + Image.Pages->Size());
      }
      Watching = false;
    }
    return *Cpu;
  }

  LoadedImage Image;
  HostPages Stack;
  uint64_t StackBase;
  ServiceRegion Services;
  HookArea Hooks;
  bool Pei;
  GuestObserver *Observer;
  ExecutionObserver *Watcher;
  bool Watching = false; // the image's instructions are watched
  std::unique_ptr<GuestCpu> Cpu;
};

ImageSet::~ImageSet() = default;

ImageSet::Machine &ImageSet::MachineFor(bool Pei) const {
  std::unique_ptr<Machine> &M = Machines[Pei ? 0 : 1];
  if (!M) {
    M = std::make_unique<Machine>(*this, Pei);
  }
  return *M;
}

namespace {

class ImageWay : public sim::FirmwareWay {
public:
  ImageWay(const ImageSet &Images, sim::Board &Board)
      : Set(Images), B(Board), Pei(Images.MachineFor(true)), Dxe(Images.MachineFor(false)) {
    // This board's tables replace the last boot's.
    Pei.Services.Reset();
    Dxe.Services.Reset();
    Pei.Services.KeepState(B);
    Dxe.Services.KeepState(B);
    // The PEI services table and the word that points at it: PeiServices.
    uint64_t Table = Pei.Services.Twin(PeiServicesShape(), &B.Pei.Services, 4);
    PeiServicesCell = Pei.Services.Allocate(4, 4);
    std::memcpy(Pei.Services.HostOf(PeiServicesCell), &Table, 4);

    // Each processor's memory: the board's RAM where it is, the service
    // tables, the image and a stack.
    AddBoardRam(PeiSpace, false);
    AddBoardRam(DxeSpace, true);
    for (auto [Space, M] : {std::pair{&PeiSpace, &Pei}, std::pair{&DxeSpace, &Dxe}}) {
      Space->Add(M->Services.AsRegion());
      AddImage(*Space, *M);
      Space->Add({M->Pei ? "PEI stack" : "DXE stack", M->StackBase, M->Stack.Size(), M->Stack.Data(), kRead | kWrite});
    }
  }

  unsigned PeiWordSize() const override { return 4; }
  uint64_t PeiServices(sim::Board &) override { return PeiServicesCell; }

  EFI_STATUS RunPeiEntry(sim::Board &) override {
    GuestCpu &Cpu = Processor(Pei, PeiAttached);
    uint64_t Entry = Pei.Image.Base + Set.Pei.EntryRva;
    return WidenStatus(Cpu.Call(Entry, {0, PeiServicesCell}, "BoardConfigPeiEntry") & 0xFFFFFFFF);
  }

  EFI_STATUS RunDxeEntry(sim::Board &, const DebugSettings *Settings) override {
    GuestCpu &Cpu = Processor(Dxe, DxeAttached);
    if (Settings != nullptr) {
      PatchSettings(*Settings);
    }
    uint64_t SystemTableAt = SystemTable();
    return Cpu.Call(Dxe.Image.Base + Set.Dxe.EntryRva, {Dxe.Services.GuestHandle(B.Dxe.ImageHandle), SystemTableAt},
                    "ImageEntry");
  }

  void CallEventNotify(sim::Board &, uint64_t Function, EFI_EVENT Event, uint64_t Context) override {
    Processor(Dxe, DxeAttached)
        .Call(Function, {Dxe.Services.GuestHandle(Event), Context}, Named(Function, "a notify function"));
  }

  EFI_STATUS CallPeiNotify(sim::Board &, uint64_t Function, uint64_t Descriptor, uint64_t Ppi) override {
    uint64_t Status =
        Processor(Pei, PeiAttached).Call(Function, {PeiServicesCell, Descriptor, Ppi}, Named(Function, "a notify function"));
    return WidenStatus(Status & 0xFFFFFFFF);
  }

  EFI_STATUS CallGetMacAddresses(sim::Board &, uint64_t Function, uint8_t *First, uint8_t *Second) override {
    return Processor(Dxe, DxeAttached)
        .Call(Function, {(uint64_t)(uintptr_t)First, (uint64_t)(uintptr_t)Second},
              "BoardHooksProtocol.GetOnboardMacAddresses");
  }

  uint64_t Offer(sim::BoardInterface Kind, void *Native) override {
    bool ForPei = IsPeiInterface(Kind);
    return (ForPei ? Pei : Dxe).Services.Twin(ShapeOf(Kind), Native, ForPei ? 4 : 8);
  }

  uint64_t MakePpiDescriptor(uint64_t Flags, const EFI_GUID &Guid, uint64_t Ppi) override {
    uint64_t GuidAddress = Pei.Services.Allocate(sizeof(EFI_GUID), 4);
    std::memcpy(Pei.Services.HostOf(GuidAddress), &Guid, sizeof Guid);
    uint64_t Descriptor = Pei.Services.Allocate(12, 4);
    uint32_t Words[3] = {(uint32_t)Flags, (uint32_t)GuidAddress, (uint32_t)Ppi};
    std::memcpy(Pei.Services.HostOf(Descriptor), Words, sizeof Words);
    return Descriptor;
  }

  bool ReadMemory(uint64_t Address, void *Out, uint64_t Size) const override {
    for (const AddressSpace *Space : {&PeiSpace, &DxeSpace}) {
      if (const uint8_t *Host = Space->Host(Address, Size)) {
        std::memcpy(Out, Host, Size);
        return true;
      }
    }
    return false;
  }

  std::string FunctionName(uint64_t Address) const override {
    for (const LoadedImage *I : {&Pei.Image, &Dxe.Image}) {
      if (I->Holds(Address)) {
        return I->Map->NameAt(Address - I->Base);
      }
    }
    return "";
  }

private:
  // The machine's processor, put on this board at its first use in the boot.
  GuestCpu &Processor(ImageSet::Machine &M, bool &Attached) {
    GuestCpu &Cpu = M.Processor();
    if (!Attached) {
      // The image as loaded afresh for this boot, on a clean stack; code
      // the processor translated from bytes that are gone is dropped.
      auto [Changed, ChangedEnd] = M.Image.LayOut();
      sim::ZeroTouchedPages(M.Stack.Data(), M.Stack.Size()); // what the last boot left
      Cpu.Attach(B, &M == &Pei ? PeiSpace : DxeSpace);
      if (ChangedEnd > Changed) {
        Cpu.CodeWritten(Changed, ChangedEnd - Changed);
      }
      if (!M.Watching) {
        for (const ImageSection &S : M.Image.File->Sections) {
          if (S.Executable()) {
            Cpu.WatchCode(M.Image.Base + S.Rva, S.Size);
          }
        }
        M.Watching = true;
      }
      Attached = true;
    }
    return Cpu;
  }

  std::string Named(uint64_t Function, const char *Otherwise) const {
    std::string Name = FunctionName(Function);
    return Name.empty() ? Otherwise : Name;
  }

  // The board's patch of the debug settings record, written into the image
  // as a tool would write it into the file.
  void PatchSettings(const DebugSettings &Settings) {
    const LoadedImage &I = Dxe.Image;
    uint8_t *Data = I.Pages->Data() + (I.Address - I.PageStart());
    uint64_t Size = I.File->MemorySize();
    for (uint64_t At = 0; At + sizeof(DebugSettings) <= Size; At++) {
      if (std::memcmp(Data + At, Settings.Signature, sizeof Settings.Signature) == 0) {
        std::memcpy(Data + At, &Settings, sizeof Settings);
        Dxe.Cpu->CodeWritten(I.Address + At, sizeof Settings);
        return;
      }
    }
    B.Note("the DXE image holds no debug settings record: the board's settings are not applied");
  }

  // The board's RAM, where it is (the DXE processor also sees the arena
  // above 4 GiB).
  void AddBoardRam(AddressSpace &Space, bool High) {
    for (const sim::FixedRegion *Arena : {&B.Ram.LowArena(), &B.Ram.HighArena()}) {
      if (Arena->Base() != nullptr && (High || Arena == &B.Ram.LowArena())) {
        Space.Add({"board RAM", Arena->Address(), Arena->Size(), Arena->Base(), kRead | kWrite});
      }
    }
  }

  // The image's pages: the PEI module as flash is (read and execute only),
  // the DXE driver section by section with the permissions each asks for.
  void AddImage(AddressSpace &Space, const ImageSet::Machine &M) {
    const LoadedImage &I = M.Image;
    std::string Prefix = M.Pei ? "PEI image" : "DXE image";
    uint64_t Size = I.Pages->Size();
    bool PageAligned = !M.Pei;
    for (const ImageSection &S : I.File->Sections) {
      PageAligned = PageAligned && (I.Base + S.Rva) % kPageSize == 0;
    }
    if (!PageAligned) {
      // Runs in place from flash (or sections share pages): one read-only,
      // executable region, as flash is.
      Space.Add({Prefix, I.PageStart(), Size, I.Pages->Data(), kRead | kExecute});
      return;
    }
    uint64_t Cursor = I.PageStart();
    auto AddUpTo = [&](uint64_t End, const std::string &What, uint32_t Perms) {
      if (End > Cursor) {
        Space.Add({Prefix + " " + What, Cursor, End - Cursor, I.Pages->Data() + (Cursor - I.PageStart()), Perms});
        Cursor = End;
      }
    };
    for (const ImageSection &S : I.File->Sections) {
      AddUpTo(I.Base + S.Rva, Cursor == I.PageStart() ? "headers" : "padding", kRead);
      uint32_t Perms = kRead | (S.Writable() ? kWrite : 0) | (S.Executable() ? kExecute : 0);
      AddUpTo(std::min(I.PageStart() + Size, PageUp(I.Base + S.Rva + S.Size)), S.Name, Perms);
    }
    AddUpTo(I.PageStart() + Size, "tail", kRead);
  }

  // The system table as the DXE image receives it: the board's, with the
  // boot services, runtime services and configuration table in guest memory.
  uint64_t SystemTable() {
    if (SystemTableAddress != 0) {
      return SystemTableAddress;
    }
    static const Shape Runtime = {"RuntimeServices", 24, {}};
    ServiceRegion &Region = Dxe.Services;
    EFI_SYSTEM_TABLE Table = B.Dxe.SystemTable;
    Table.BootServices = (EFI_BOOT_SERVICES *)(uintptr_t)Region.Twin(BootServicesShape(), &B.Dxe.BootServices, 8);
    Table.RuntimeServices = (EFI_RUNTIME_SERVICES *)(uintptr_t)Region.Twin(Runtime, &B.Dxe.RuntimeServices, 8);
    uint64_t Count = Table.NumberOfTableEntries;
    uint64_t Entries = Region.Allocate(Count * sizeof(EFI_CONFIGURATION_TABLE) + 1, 8);
    if (Count != 0) {
      std::memcpy(Region.HostOf(Entries), B.Dxe.SystemTable.ConfigurationTable,
                  Count * sizeof(EFI_CONFIGURATION_TABLE));
    }
    Table.ConfigurationTable = (EFI_CONFIGURATION_TABLE *)(uintptr_t)Entries;
    SystemTableAddress = Region.Allocate(sizeof Table, 8);
    std::memcpy(Region.HostOf(SystemTableAddress), &Table, sizeof Table);
    return SystemTableAddress;
  }

  const ImageSet &Set;
  sim::Board &B;
  ImageSet::Machine &Pei;
  ImageSet::Machine &Dxe;
  uint64_t PeiServicesCell = 0;
  uint64_t SystemTableAddress = 0;
  bool PeiAttached = false;
  bool DxeAttached = false;
  AddressSpace PeiSpace;
  AddressSpace DxeSpace;
};

} // namespace

std::shared_ptr<sim::FirmwareWay> ImageSet::WayFor(sim::Board &B) const { return std::make_shared<ImageWay>(*this, B); }

} // namespace emu
