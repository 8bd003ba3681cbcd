// Checkpoints of the debugged processor (emu/Checkpoints.h).
//
// Which pages of guest memory a boot touched is read from the kernel's page
// map of this process: a page of an anonymous mapping that is neither
// resident nor swapped out has never been written and reads zero. Where the
// page map cannot be read, every page of the writable regions counts as
// touched: slower, as exact.
#include "emu/Checkpoints.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace emu {

namespace {

int PageMap() {
  static const int Fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  return Fd;
}

// Calls Visit(guest, host, executable) for each touched page of the
// writable regions, in guest order, each host page once.
template <typename F> void ForEachTouchedPage(const AddressSpace &Space, F &&Visit) {
  std::unordered_set<uint64_t> Seen;
  std::vector<uint64_t> Entries;
  for (const Region &R : Space.All()) {
    if ((R.Perms & kWrite) == 0 || R.Size == 0) {
      continue;
    }
    uint64_t HostStart = (uint64_t)(uintptr_t)R.Host & ~(kPageSize - 1);
    uint64_t HostEnd = ((uint64_t)(uintptr_t)R.Host + R.Size + kPageSize - 1) & ~(kPageSize - 1);
    uint64_t Count = (HostEnd - HostStart) / kPageSize;
    Entries.assign(Count, ~0ull); // touched, unless the page map says otherwise
    if (PageMap() >= 0) {
      ssize_t Want = (ssize_t)(Count * sizeof(uint64_t));
      if (pread(PageMap(), Entries.data(), (size_t)Want, (off_t)(HostStart / kPageSize * sizeof(uint64_t))) != Want) {
        Entries.assign(Count, ~0ull);
      }
    }
    constexpr uint64_t kPresent = 1ull << 63, kSwapped = 1ull << 62;
    for (uint64_t Index = 0; Index < Count; Index++) {
      if ((Entries[Index] & (kPresent | kSwapped)) == 0) {
        continue;
      }
      uint64_t Host = HostStart + Index * kPageSize;
      if (!Seen.insert(Host).second) {
        continue;
      }
      // The guest address of the page's first byte (a region need not start
      // on a page of its host memory).
      uint64_t Guest = R.Guest + Host - (uint64_t)(uintptr_t)R.Host;
      Visit(Guest, (uint8_t *)(uintptr_t)Host, (R.Perms & kExecute) != 0);
    }
  }
}

bool Zero(const uint8_t *Page) {
  static const MemoryImage::PageBytes kZero{};
  return std::memcmp(Page, kZero.data(), kPageSize) == 0;
}

} // namespace

MemoryImage MemoryImage::Take(const AddressSpace &Space, const MemoryImage *Previous) {
  MemoryImage Image;
  size_t Next = 0; // the first of Previous's pages not yet passed
  const std::vector<Page> *Before = Previous != nullptr ? &Previous->Kept : nullptr;
  ForEachTouchedPage(Space, [&](uint64_t Guest, uint8_t *Host, bool Executable) {
    std::shared_ptr<const PageBytes> Bytes;
    if (Before != nullptr) {
      while (Next < Before->size() && (*Before)[Next].Guest < Guest) {
        Next++;
      }
      if (Next < Before->size() && (*Before)[Next].Guest == Guest &&
          std::memcmp((*Before)[Next].Bytes->data(), Host, kPageSize) == 0) {
        Bytes = (*Before)[Next].Bytes;
      }
    }
    if (!Bytes) {
      auto Copy = std::make_shared<PageBytes>();
      std::memcpy(Copy->data(), Host, kPageSize);
      Bytes = std::move(Copy);
    }
    Image.Kept.push_back({Guest, Host, Executable, std::move(Bytes)});
  });
  std::sort(Image.Kept.begin(), Image.Kept.end(), [](const Page &A, const Page &B) { return A.Guest < B.Guest; });
  return Image;
}

void MemoryImage::Restore(GuestCpu &Cpu) const {
  std::unordered_set<const uint8_t *> Held;
  for (const Page &P : Kept) {
    Held.insert(P.Host);
    if (std::memcmp(P.Host, P.Bytes->data(), kPageSize) != 0) {
      std::memcpy(P.Host, P.Bytes->data(), kPageSize);
      if (P.Executable) {
        Cpu.CodeWritten(P.Guest, kPageSize);
      }
    }
  }
  // Pages first written after the checkpoint read zero at it.
  ForEachTouchedPage(Cpu.Memory(), [&](uint64_t Guest, uint8_t *Host, bool Executable) {
    if (Held.count(Host) != 0 || Zero(Host)) {
      return;
    }
    std::memset(Host, 0, kPageSize);
    if (Executable) {
      Cpu.CodeWritten(Guest, kPageSize);
    }
  });
}

// ---- The list ---------------------------------------------------------------------

void CheckpointList::Count(const Checkpoint &C, int Step) {
  Total += (size_t)((ptrdiff_t)(sizeof C + GuestCpu::StateBytes(*C.Cpu) + C.Memory.Pages().size() * sizeof(MemoryImage::Page) +
                                C.Board.Bytes) *
                    Step);
  for (const MemoryImage::Page &P : C.Memory.Pages()) {
    size_t &Users = Holders[P.Bytes.get()];
    if (Step > 0 && Users++ == 0) {
      Total += sizeof(MemoryImage::PageBytes);
    } else if (Step < 0 && --Users == 0) {
      Total -= sizeof(MemoryImage::PageBytes);
      Holders.erase(P.Bytes.get());
    }
  }
}

void CheckpointList::Clear() {
  List.clear();
  Holders.clear();
  Total = 0;
}

void CheckpointList::Add(Checkpoint C) {
  auto It = std::upper_bound(List.begin(), List.end(), C.Position,
                             [](uint64_t Position, const Checkpoint &Other) { return Position < Other.Position; });
  Count(C, 1);
  List.insert(It, std::move(C));
  Thin();
}

const Checkpoint *CheckpointList::AtOrBefore(uint64_t Position) const {
  auto It = std::upper_bound(List.begin(), List.end(), Position,
                             [](uint64_t P, const Checkpoint &Other) { return P < Other.Position; });
  return It == List.begin() ? nullptr : &*(It - 1);
}

const Checkpoint *CheckpointList::AtOrBefore(uint64_t Position, const std::vector<uint64_t> &Calls) const {
  auto It = std::upper_bound(List.begin(), List.end(), Position,
                             [](uint64_t P, const Checkpoint &Other) { return P < Other.Position; });
  while (It != List.begin()) {
    --It;
    if (std::find(Calls.begin(), Calls.end(), It->Call) != Calls.end()) {
      return &*It;
    }
  }
  return nullptr;
}

void CheckpointList::DropEndedCalls(const std::vector<uint64_t> &InProgress) {
  for (size_t Index = List.size(); Index-- > 0;) {
    if (std::find(InProgress.begin(), InProgress.end(), List[Index].Call) == InProgress.end()) {
      Count(List[Index], -1);
      List.erase(List.begin() + (std::ptrdiff_t)Index);
    }
  }
}

const Checkpoint *CheckpointList::After(uint64_t Position) const {
  auto It = std::upper_bound(List.begin(), List.end(), Position,
                             [](uint64_t P, const Checkpoint &Other) { return P < Other.Position; });
  return It == List.end() ? nullptr : &*It;
}

void CheckpointList::DropAfter(uint64_t Position) {
  while (!List.empty() && List.back().Position > Position) {
    Count(List.back(), -1);
    List.pop_back();
  }
}

void CheckpointList::Thin() {
  while (List.size() > 2 && (List.size() > kMaxCount || Total > kMaxBytes)) {
    // The checkpoint whose gap, were it gone, is smallest for its age.
    uint64_t Newest = List.back().Position;
    size_t Drop = 1;
    double Best = 0;
    for (size_t Index = 1; Index + 1 < List.size(); Index++) {
      double Gap = (double)(List[Index + 1].Position - List[Index - 1].Position);
      double Age = (double)(Newest - List[Index].Position) + 1;
      double Cost = Gap / Age;
      if (Index == 1 || Cost < Best) {
        Best = Cost;
        Drop = Index;
      }
    }
    Count(List[Drop], -1);
    List.erase(List.begin() + (std::ptrdiff_t)Drop);
  }
}

} // namespace emu
