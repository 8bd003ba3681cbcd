// The firmware way of the image runner.
#include "emu/ImageFirmware.h"
#include "emu/Guest.h"
#include "emu/Services.h"

#include "dxe/debug/DebugSettings.h"
#include "sim/Board.h"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace emu {

ImageLayout ImageLayout::DxeAbove4G() {
  ImageLayout L;
  L.DxeServices = 0x300000000000;
  L.DxeStack = 0x300000100000;
  L.DxeImage = 0x300000200000;
  return L;
}

ImageOptions DefaultImageOptions() {
  std::string Directory = ".";
  char Path[PATH_MAX];
  ssize_t Length = readlink("/proc/self/exe", Path, sizeof Path - 1);
  if (Length > 0) {
    Path[Length] = 0;
    Directory = Path;
    Directory = Directory.substr(0, Directory.rfind('/'));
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
constexpr uint64_t kPeiStackSize = 256u << 10;
constexpr uint64_t kDxeStackSize = 512u << 10;

uint64_t PageUp(uint64_t Value) { return (Value + kPageSize - 1) & ~(kPageSize - 1); }

} // namespace

ImageSet::ImageSet(ImageOptions O) : Options(std::move(O)) {
  Pei = ReadImage(Options.PeiImage, kMachineI386, Image::Format::Te, "TE");
  Dxe = ReadImage(Options.DxeImage, kMachineAmd64, Image::Format::Pe32Plus, "PE32+");
  PeiMap = MapBeside(Options.PeiImage);
  DxeMap = MapBeside(Options.DxeImage);
}

namespace {

// One image laid out in guest memory.
struct LoadedImage {
  const Image *File = nullptr;
  const LinkMap *Map = nullptr;
  uint64_t Address = 0; // where its first byte lies
  uint64_t Base = 0;    // where its RVA 0 is
  std::unique_ptr<HostPages> Pages; // whole pages, from the one that holds Address

  uint64_t PageStart() const { return Address & ~(kPageSize - 1); }
  bool Holds(uint64_t Guest) const { return Pages && Guest >= PageStart() && Guest - PageStart() < Pages->Size(); }
  std::string Describe(uint64_t Guest) const { return Holds(Guest) ? Map->Describe(Guest - Base) : ""; }
};

class ImageWay : public sim::FirmwareWay {
public:
  ImageWay(const ImageSet &Images, sim::Board &Board)
      : Set(Images), B(Board), PeiRegion("PEI services", Images.Options.Layout.PeiServices, kServiceRegionSize),
        DxeRegion("DXE services", Images.Options.Layout.DxeServices, kServiceRegionSize), PeiHooks(PeiRegion),
        DxeHooks(DxeRegion) {
    const ImageLayout &L = Set.Options.Layout;
    // The PEI services table and the word that points at it: PeiServices.
    uint64_t Table = PeiRegion.Twin(PeiServicesShape(), &B.Pei.Services, 4);
    PeiServicesCell = PeiRegion.Allocate(4, 4);
    std::memcpy(PeiRegion.HostOf(PeiServicesCell), &Table, 4);

    Pei.File = &Set.Pei;
    Pei.Map = &Set.PeiMap;
    Pei.Address = L.PeiImage;
    Pei.Base = Set.Pei.BaseFor(L.PeiImage);
    Dxe.File = &Set.Dxe;
    Dxe.Map = &Set.DxeMap;
    Dxe.Address = L.DxeImage;
    Dxe.Base = Set.Dxe.BaseFor(L.DxeImage);

    // What the board may read of the firmware's memory before the images
    // run: its own RAM and the service tables.
    AddBoardRam(PeiSpace, false);
    AddBoardRam(DxeSpace, true);
    PeiSpace.Add(PeiRegion.AsRegion());
    DxeSpace.Add(DxeRegion.AsRegion());
  }

  const char *Name() const override { return "image"; }
  unsigned PeiWordSize() const override { return 4; }
  uint64_t PeiServices(sim::Board &) override { return PeiServicesCell; }

  EFI_STATUS RunPeiEntry(sim::Board &) override {
    GuestCpu &Cpu = PeiProcessor();
    return WidenStatus(
        Cpu.Call(Pei.Base + Set.Pei.EntryRva, {0, PeiServicesCell}, "BoardConfigPeiEntry") & 0xFFFFFFFF);
  }

  EFI_STATUS RunDxeEntry(sim::Board &, const DebugSettings *Settings) override {
    LayOut(Dxe);
    if (Settings != nullptr) {
      PatchSettings(*Settings);
    }
    GuestCpu &Cpu = DxeProcessor();
    return Cpu.Call(Dxe.Base + Set.Dxe.EntryRva, {(uint64_t)(uintptr_t)B.Dxe.ImageHandle, SystemTable()}, "ImageEntry");
  }

  void CallEventNotify(sim::Board &, uint64_t Function, EFI_EVENT Event, uint64_t Context) override {
    DxeProcessor().Call(Function, {(uint64_t)(uintptr_t)Event, Context}, Named(Function, "a notify function"));
  }

  EFI_STATUS CallPeiNotify(sim::Board &, uint64_t Function, uint64_t Descriptor, uint64_t Ppi) override {
    uint64_t Status = PeiProcessor().Call(Function, {PeiServicesCell, Descriptor, Ppi}, Named(Function, "a notify function"));
    return WidenStatus(Status & 0xFFFFFFFF);
  }

  EFI_STATUS CallGetMacAddresses(sim::Board &, uint64_t Function, uint8_t *First, uint8_t *Second) override {
    return DxeProcessor().Call(Function, {(uint64_t)(uintptr_t)First, (uint64_t)(uintptr_t)Second},
                               "BoardHooksProtocol.GetOnboardMacAddresses");
  }

  uint64_t Offer(sim::BoardInterface Kind, void *Native) override {
    bool ForPei = IsPeiInterface(Kind);
    return (ForPei ? PeiRegion : DxeRegion).Twin(ShapeOf(Kind), Native, ForPei ? 4 : 8);
  }

  uint64_t MakePpiDescriptor(uint64_t Flags, const EFI_GUID &Guid, uint64_t Ppi) override {
    uint64_t GuidAddress = PeiRegion.Allocate(sizeof(EFI_GUID), 4);
    std::memcpy(PeiRegion.HostOf(GuidAddress), &Guid, sizeof Guid);
    uint64_t Descriptor = PeiRegion.Allocate(12, 4);
    uint32_t Words[3] = {(uint32_t)Flags, (uint32_t)GuidAddress, (uint32_t)Ppi};
    std::memcpy(PeiRegion.HostOf(Descriptor), Words, sizeof Words);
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
    for (const LoadedImage *I : {&Pei, &Dxe}) {
      if (I->Holds(Address)) {
        return I->Map->NameAt(Address - I->Base);
      }
    }
    return "";
  }

private:
  std::string Named(uint64_t Function, const char *Otherwise) const {
    std::string Name = FunctionName(Function);
    return Name.empty() ? Otherwise : Name;
  }

  std::string Describe(uint64_t Address) const {
    std::string Text = Pei.Describe(Address);
    return Text.empty() ? Dxe.Describe(Address) : Text;
  }

  void LayOut(LoadedImage &I) {
    I.Pages = std::make_unique<HostPages>(I.Address - I.PageStart() + I.File->MemorySize());
    I.File->LayOut(I.Pages->Data() + (I.Address - I.PageStart()), I.Address);
  }

  // The board's patch of the debug settings record, written into the image
  // as a tool would write it into the file.
  void PatchSettings(const DebugSettings &Settings) {
    uint8_t *Data = Dxe.Pages->Data() + (Dxe.Address - Dxe.PageStart());
    uint64_t Size = Set.Dxe.MemorySize();
    for (uint64_t At = 0; At + sizeof(DebugSettings) <= Size; At++) {
      if (std::memcmp(Data + At, Settings.Signature, sizeof Settings.Signature) == 0) {
        std::memcpy(Data + At, &Settings, sizeof Settings);
        return;
      }
    }
    B.Note("the DXE image holds no debug settings record: the board's settings are not applied");
  }

  // The regions every processor sees: the board's RAM, where it is.
  void AddBoardRam(AddressSpace &Space, bool High) {
    for (const sim::FixedRegion *Arena : {&B.Ram.LowArena(), &B.Ram.HighArena()}) {
      if (Arena->Base() != nullptr && (High || Arena == &B.Ram.LowArena())) {
        Space.Add({"board RAM", Arena->Address(), Arena->Size(), Arena->Base(), kRead | kWrite});
      }
    }
  }

  void AddImage(AddressSpace &Space, const LoadedImage &I, const char *Name, bool InPlace) {
    std::string Prefix = std::string(Name) + " image";
    uint64_t Size = I.Pages->Size();
    bool PageAligned = !InPlace;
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

  GuestCpu &PeiProcessor() {
    if (!PeiCpu) {
      LayOut(Pei);
      PeiStackPages = std::make_unique<HostPages>(kPeiStackSize);
      AddImage(PeiSpace, Pei, "PEI", true);
      PeiSpace.Add({"PEI stack", Set.Options.Layout.PeiStack, kPeiStackSize, PeiStackPages->Data(), kRead | kWrite});
      PeiCpu = std::make_unique<GuestCpu>(B, GuestCpu::Mode::Ia32, PeiSpace, PeiHooks,
                                          [this](uint64_t A) { return Describe(A); });
      PeiCpu->SetStackTop(Set.Options.Layout.PeiStack + kPeiStackSize);
      Watch(*PeiCpu, Pei);
    }
    return *PeiCpu;
  }

  GuestCpu &DxeProcessor() {
    if (!DxeCpu) {
      if (!Dxe.Pages) {
        LayOut(Dxe);
      }
      DxeStackPages = std::make_unique<HostPages>(kDxeStackSize);
      AddImage(DxeSpace, Dxe, "DXE", false);
      DxeSpace.Add({"DXE stack", Set.Options.Layout.DxeStack, kDxeStackSize, DxeStackPages->Data(), kRead | kWrite});
      DxeCpu = std::make_unique<GuestCpu>(B, GuestCpu::Mode::X64, DxeSpace, DxeHooks,
                                          [this](uint64_t A) { return Describe(A); });
      DxeCpu->SetStackTop(Set.Options.Layout.DxeStack + kDxeStackSize);
      Watch(*DxeCpu, Dxe);
    }
    return *DxeCpu;
  }

  void Watch(GuestCpu &Cpu, const LoadedImage &I) {
    for (const ImageSection &S : I.File->Sections) {
      if (S.Executable()) {
        Cpu.WatchCode(I.Base + S.Rva, S.Size);
      }
    }
  }

  // The system table as the DXE image receives it: the board's, with the
  // boot services, runtime services and configuration table in guest memory.
  uint64_t SystemTable() {
    if (SystemTableAddress != 0) {
      return SystemTableAddress;
    }
    static const Shape Runtime = {"RuntimeServices", 24, {}};
    EFI_SYSTEM_TABLE Table = B.Dxe.SystemTable;
    Table.BootServices = (EFI_BOOT_SERVICES *)(uintptr_t)DxeRegion.Twin(BootServicesShape(), &B.Dxe.BootServices, 8);
    Table.RuntimeServices =
        (EFI_RUNTIME_SERVICES *)(uintptr_t)DxeRegion.Twin(Runtime, &B.Dxe.RuntimeServices, 8);
    uint64_t Count = Table.NumberOfTableEntries;
    uint64_t Entries = DxeRegion.Allocate(Count * sizeof(EFI_CONFIGURATION_TABLE) + 1, 8);
    if (Count != 0) {
      std::memcpy(DxeRegion.HostOf(Entries), B.Dxe.SystemTable.ConfigurationTable,
                  Count * sizeof(EFI_CONFIGURATION_TABLE));
    }
    Table.ConfigurationTable = (EFI_CONFIGURATION_TABLE *)(uintptr_t)Entries;
    SystemTableAddress = DxeRegion.Allocate(sizeof Table, 8);
    std::memcpy(DxeRegion.HostOf(SystemTableAddress), &Table, sizeof Table);
    return SystemTableAddress;
  }

  const ImageSet &Set;
  sim::Board &B;
  ServiceRegion PeiRegion;
  ServiceRegion DxeRegion;
  HookArea PeiHooks;
  HookArea DxeHooks;
  uint64_t PeiServicesCell = 0;
  uint64_t SystemTableAddress = 0;
  LoadedImage Pei;
  LoadedImage Dxe;
  std::unique_ptr<HostPages> PeiStackPages;
  std::unique_ptr<HostPages> DxeStackPages;
  AddressSpace PeiSpace;
  AddressSpace DxeSpace;
  std::unique_ptr<GuestCpu> PeiCpu;
  std::unique_ptr<GuestCpu> DxeCpu;
};

} // namespace

std::shared_ptr<sim::FirmwareWay> ImageSet::WayFor(sim::Board &B) const { return std::make_shared<ImageWay>(*this, B); }

} // namespace emu
