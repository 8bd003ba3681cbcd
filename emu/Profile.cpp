// Counting the instructions of the images by function and by phase.
#include "emu/Profile.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace emu {

// Each side has one slot per function plus a last "(unknown)" slot; with null debug info only that
// slot exists, so all of that image's code counts there.
Profile::Profile(const DebugInfo *Pei, const DebugInfo *Dxe) {
  Sides[0].Info = Pei;
  Sides[1].Info = Dxe;
  for (Side &S : Sides) {
    size_t Count = (S.Info ? S.Info->Functions.size() : 0) + 1;
    S.Calls.assign(Count, 0);
    S.Inclusive.assign(Count, 0);
    S.Exclusive.assign(Count, 0);
    S.Stamp.assign(Count, 0);
  }
}

// All PEI code is one phase; DXE calls are named by What, and an unnamed call at depth 0 is
// "consumers", while a nested one returns empty so that CallStarts inherits the caller's phase.
std::string Profile::PhaseOf(Which Image, const std::string &What, unsigned Depth) {
  if (Image == Which::Pei) {
    return "PEI";
  }
  if (What == "ImageEntry") {
    return "DXE start-up";
  }
  if (What == "OnLateInitTrigger") {
    return "late-init";
  }
  if (What.rfind("QelS3", 0) == 0) {
    return "S3"; // the boot-script lock and the close of the S3 table
  }
  return Depth == 0 ? "consumers" : "";
}

void Profile::CallStarts(Which Image, const std::string &What, unsigned Depth) {
  std::string Phase = PhaseOf(Image, What, Depth);
  PhaseStack.push_back(Phase.empty() && !PhaseStack.empty() ? PhaseStack.back() : Phase);
  // A top-level call starts with an empty call stack, so frames left behind by an earlier call
  // cannot absorb its instructions.
  if (Depth == 0) {
    Sides[Image == Which::Pei ? 0 : 1].Stack.clear();
  }
}

void Profile::CallEnds(Which Image, unsigned Depth) {
  if (!PhaseStack.empty()) {
    PhaseStack.pop_back();
  }
  if (Depth == 0) {
    Sides[Image == Which::Pei ? 0 : 1].Stack.clear();
  }
}

// The function of the previous instruction is tried first, since most instructions follow one in
// the same function; only a miss searches the debug info.
int Profile::FunctionOf(Side &S, uint64_t Rva) const {
  int Unknown = (int)S.Calls.size() - 1;
  if (S.Info == nullptr) {
    return Unknown;
  }
  if (S.Last >= 0 && S.Last < Unknown) {
    const DebugInfo::Function &F = S.Info->Functions[S.Last];
    if (Rva >= F.Low && Rva < F.High) {
      return S.Last;
    }
  }
  const DebugInfo::Function *F = S.Info->FunctionAt(Rva);
  S.Last = F ? (int)(F - S.Info->Functions.data()) : Unknown;
  return S.Last;
}

void Profile::Executed(Which Image, uint64_t Rva, uint64_t StackPointer) {
  Side &S = Sides[Image == Which::Pei ? 0 : 1];
  int F = FunctionOf(S, Rva);
  // The stack grows down, so a return raises the stack pointer above the one the frame was entered
  // with: entered at 0x7FF8, after its ret the pointer is 0x8000 and the frame is popped.
  while (!S.Stack.empty() && StackPointer > S.Stack.back().EntrySp) {
    S.Stack.pop_back();
  }
  // F is the unknown slot when it equals Functions.size(), which this test excludes.
  bool AtEntry = S.Info != nullptr && F < (int)S.Info->Functions.size() && S.Info->Functions[F].Low == Rva;
  if (AtEntry) {
    if (!S.Stack.empty() && S.Stack.back().EntrySp == StackPointer) {
      if (S.Stack.back().Function != F) { // a tail call; the same function again is a loop to its start
        S.Stack.back().Function = F;
        S.Calls[F]++;
      }
    } else {
      S.Stack.push_back({F, StackPointer});
      S.Calls[F]++;
    }
  } else if (S.Stack.empty()) {
    S.Stack.push_back({F, StackPointer}); // code entered other than at a function's start
  }

  Total++;
  S.Exclusive[F]++;
  // Stamp holds the Total at which a function was last credited, so a function that appears twice
  // on the stack (A, B, A) gains one inclusive instruction, not two.
  for (const Frame &Fr : S.Stack) {
    if (S.Stamp[Fr.Function] != Total) {
      S.Stamp[Fr.Function] = Total;
      S.Inclusive[Fr.Function]++;
    }
  }
  if (S.Stamp[F] != Total) { // not on the stack: code reached without a call
    S.Stamp[F] = Total;
    S.Inclusive[F]++;
  }
  // PhaseCounts is ordered by name, so PhaseOrder keeps the order in which the phases first ran.
  std::string Phase = PhaseStack.empty() ? "consumers" : PhaseStack.back();
  auto [It, New] = PhaseCounts.emplace(Phase, 0);
  if (New) {
    PhaseOrder.push_back(Phase);
  }
  It->second++;
}

// Last is listed again with kNoEntry only when no frame holds it, i.e. when code reached it
// without a call.
void Profile::OpenCalls(Which Image, std::vector<OpenCall> &Out) const {
  const Side &S = Sides[Image == Which::Pei ? 0 : 1];
  Out.clear();
  bool Listed = false;
  for (const Frame &F : S.Stack) {
    Out.push_back({F.Function, F.EntrySp});
    Listed |= F.Function == S.Last;
  }
  if (!Listed && S.Last >= 0) {
    Out.push_back({S.Last, kNoEntry});
  }
}

std::string Profile::FunctionName(Which Image, int Function) const {
  const Side &S = Sides[Image == Which::Pei ? 0 : 1];
  // The last slot and any out-of-range index give "(unknown)"; with null info the size is 1, so
  // Info is never dereferenced.
  return Function < 0 || Function + 1 >= (int)S.Calls.size() ? "(unknown)" : S.Info->Functions[Function].Name;
}

Profile::Figures Profile::Take() {
  Figures Out;
  Out.Total = Total;
  for (const std::string &Phase : PhaseOrder) {
    Out.Phases.push_back({Phase, PhaseCounts[Phase]});
  }
  for (int Index = 0; Index < 2; Index++) {
    Side &S = Sides[Index];
    for (size_t F = 0; F < S.Calls.size(); F++) {
      // Functions that never ran and were never called are left out of the figures.
      if (S.Inclusive[F] == 0 && S.Calls[F] == 0) {
        continue;
      }
      std::string Name = F + 1 == S.Calls.size() ? "(unknown)" : S.Info->Functions[F].Name;
      Out.Functions.push_back({Index == 0 ? "PEI" : "DXE", Name, S.Calls[F], S.Inclusive[F], S.Exclusive[F]});
    }
    std::fill(S.Calls.begin(), S.Calls.end(), 0);
    std::fill(S.Inclusive.begin(), S.Inclusive.end(), 0);
    std::fill(S.Exclusive.begin(), S.Exclusive.end(), 0);
    std::fill(S.Stamp.begin(), S.Stamp.end(), 0);
    S.Stack.clear();
    S.Last = -1;
  }
  // B and A are swapped for Inclusive only: most inclusive first, then by image ("DXE" before
  // "PEI") and name ascending.
  std::sort(Out.Functions.begin(), Out.Functions.end(), [](const Cost &A, const Cost &B) {
    return std::tie(B.Inclusive, A.Image, A.Function) < std::tie(A.Inclusive, B.Image, B.Function);
  });
  Total = 0;
  PhaseCounts.clear();
  PhaseOrder.clear();
  PhaseStack.clear();
  return Out;
}

std::vector<std::string> ProfileLines(const Profile::Figures &F, size_t MostFunctions) {
  std::vector<std::string> Lines;
  char Text[200];
  // With no instructions counted, every share is 0 instead of a division by zero.
  auto Share = [&](uint64_t N) { return F.Total == 0 ? 0.0 : 100.0 * (double)N / (double)F.Total; };
  std::snprintf(Text, sizeof Text, "instructions executed by the images: %llu", (unsigned long long)F.Total);
  Lines.push_back(Text);
  for (const auto &[Phase, Count] : F.Phases) {
    std::snprintf(Text, sizeof Text, "  %-24s %10llu  %5.1f%%", Phase.c_str(), (unsigned long long)Count, Share(Count));
    Lines.push_back(Text);
  }
  std::snprintf(Text, sizeof Text, "  %-5s %-36s %7s %10s %10s", "image", "function", "calls", "inclusive", "exclusive");
  Lines.push_back(Text);
  size_t Shown = 0;
  for (const Profile::Cost &C : F.Functions) {
    // With 45 functions and MostFunctions 30, rows 0 to 29 are printed and the 31st pass prints
    // "... 15 more functions"; a list no longer than the limit gets no such line.
    if (Shown++ == MostFunctions) {
      std::snprintf(Text, sizeof Text, "  ... %zu more functions (--json lists them all)", F.Functions.size() - MostFunctions);
      Lines.push_back(Text);
      break;
    }
    // Names over 36 characters are cut to 33 plus "..." so the columns stay aligned.
    std::string Name = C.Function.size() > 36 ? C.Function.substr(0, 33) + "..." : C.Function;
    std::snprintf(Text, sizeof Text, "  %-5s %-36s %7llu %10llu %10llu", C.Image.c_str(), Name.c_str(),
                  (unsigned long long)C.Calls, (unsigned long long)C.Inclusive, (unsigned long long)C.Exclusive);
    Lines.push_back(Text);
  }
  return Lines;
}

} // namespace emu
