// The board's services as an image sees them: tables in guest memory laid out
// for the image's pointer width, whose function members are addresses in a
// hook area. A call that lands there is turned into a call of the board's
// own service function (the one host-compiled firmware calls directly), with
// the arguments read, checked and translated by the calling convention and
// the result written back the same way.
#pragma once

#include "emu/Guest.h"
#include "sim/Firmware.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

// One member of a table the board lays out for an image.
struct Member {
  const char *Name;
  // How the board's function is called: the result, ':', then one code per
  // argument (see Services.cpp). nullptr: a data word copied from the
  // board's record; "": a function the board does not serve.
  const char *Signature;
};

// A table: a header of fixed size (copied), pointer-sized members, and an
// optional GUID after them (copied).
struct Shape {
  const char *Name;
  unsigned HeaderBytes;
  std::vector<Member> Members;
  bool TrailingGuid = false;
};

const Shape &BootServicesShape();
const Shape &PeiServicesShape();
const Shape &ShapeOf(sim::BoardInterface Kind);
bool IsPeiInterface(sim::BoardInterface Kind);

struct Hook {
  std::string Name;       // "BootServices.AllocatePool"
  void *Native = nullptr; // the board's function; null when the board does not serve the member
  const char *Signature = "";
};

// Guest memory that holds the tables and the hook area of one processor mode.
class ServiceRegion {
public:
  ServiceRegion(std::string Name, uint64_t Guest, uint64_t Size);

  const std::string &Name() const { return RegionName; }
  Region AsRegion() const;
  uint8_t *HostOf(uint64_t Guest) const { return Pages.Data() + (Guest - Base); }

  // What Allocate throws when the region has no room left.
  struct Full : std::runtime_error {
    Full() : std::runtime_error("the service tables outgrew their region") {}
  };
  // Room for Size bytes (zero-filled); returns its guest address.
  uint64_t Allocate(uint64_t Size, uint64_t Alignment = 16);
  // Empties the region for the next boot's tables.
  void Reset();
  // A copy of the board's native table Native laid out with Width-byte
  // members, function members leading into the board.
  uint64_t Twin(const Shape &S, const void *Native, unsigned Width);

  // The hook area.
  uint64_t AddHook(Hook H);
  uint64_t ReturnTrap() const { return Base; }
  uint64_t FirstHook() const { return Base; }
  uint64_t LastHook() const { return Base + kHookSlots * kHookStride - 1; }
  const Hook *FindHook(uint64_t Address) const;

  // The board's own handles (the image handle, events, notify
  // registrations) as the image sees them: a cell of this region each, given
  // out in the order the board first hands them over, so a handle is the
  // same guest address on every run and every replay, never a host address.
  uint64_t GuestHandle(const void *Host);
  // The board's handle behind a guest handle; null for 0 or for an address
  // that is no handle this region gave out.
  void *HostHandle(uint64_t Guest) const;

  // Keeps what the region has given out with the board's state (its bytes
  // are guest memory, which a checkpoint keeps apart); hooks and handles are
  // only added during a boot, and are kept by their count.
  void KeepState(sim::Board &B);

  static constexpr unsigned kHookSlots = 512;
  static constexpr uint64_t kHookStride = 8;

private:
  std::string RegionName;
  uint64_t Base;
  HostPages Pages;
  uint64_t Used;
  std::vector<Hook> Hooks; // slot 0 is the return trap
  std::vector<std::pair<const void *, uint64_t>> Handles;
};

// Serves guest-to-board calls that land in one service region.
class HookArea {
public:
  explicit HookArea(ServiceRegion &Services) : Services(Services) {}
  uint64_t ReturnTrap() const { return Services.ReturnTrap(); }
  uint64_t First() const { return Services.FirstHook(); }
  uint64_t Last() const { return Services.LastHook(); }
  void Serve(GuestCpu &Cpu, uint64_t Address);

private:
  ServiceRegion &Services;
};

// An EFI_STATUS of the board (64-bit) as an IA-32 image sees it, and back.
uint64_t NarrowStatus(uint64_t Status);
uint64_t WidenStatus(uint64_t Status);

} // namespace emu
