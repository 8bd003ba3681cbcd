// Putting image boots on the instruction clock, and their calls on tracks.
#include "InstructionClock.h"

#include "sim/Board.h"

#include <algorithm>

namespace boardsim {

// A call on its track: open while it runs, then closed under its caller.
struct InstructionClock::Node {
  int Function = 0;
  uint64_t StartNs = 0, EndNs = 0;
  uint64_t Instructions = 0, Calls = 1;
  uint64_t StartImageCount = 0; // the image's instructions before the call's first
  bool Merged = false;          // the rest of a run: its callees are counted, not drawn
  std::vector<Node> Children;
  std::map<int, uint64_t> Callees; // callees not drawn: instructions per function
};

// What one boot (one board) saw: its calls, and how many instructions had
// run when each event of its trace was recorded.
struct InstructionClock::Record {
  std::vector<Node> Roots[2];
  uint64_t Instructions = 0;  // both images
  uint64_t ImageCount[2] = {}; // each image
  std::vector<uint64_t> EventCount, LastAccessCount;
  uint64_t LastRunCount = 0; // the count of the trace's last event when last seen
};

// One processor's open calls.
struct InstructionClock::Track {
  int Image = 0;
  Record *Rec = nullptr; // the boot the open calls belong to
  std::vector<emu::Profile::OpenCall> Ids;
  std::vector<Node> Open;
  uint64_t LastNs = 0; // the clock after the processor's last instruction
};

namespace {

using Node = InstructionClock::Node;

// The instructions of the calls under N (N's own function and those on
// Within left out: counted already), each function counted once per
// instruction (its outermost calls), into Out.
void CountCallees(const Node &N, std::vector<int> &Within, std::map<int, uint64_t> &Out) {
  auto Inside = [&](int F) { return std::find(Within.begin(), Within.end(), F) != Within.end(); };
  for (const auto &[F, Count] : N.Callees) {
    if (!Inside(F)) {
      Out[F] += Count;
    }
  }
  for (const Node &Child : N.Children) {
    bool Counted = Inside(Child.Function);
    if (!Counted) {
      Out[Child.Function] += Child.Instructions;
    }
    Within.push_back(Child.Function);
    CountCallees(Child, Within, Out);
    Within.pop_back();
  }
}

// A call's callees folded into its counts.
void Fold(Node &N) {
  std::vector<int> Within{N.Function};
  std::map<int, uint64_t> Counts;
  CountCallees(N, Within, Counts);
  N.Children.clear();
  N.Callees = std::move(Counts);
  N.Merged = true;
}

// Adds a closed call after its siblings under Parent (null for a call from
// the board). A run of calls of one function keeps its first kCallsKeptApart
// calls apart; the rest of the run is one slice that counts their callees.
// A call past kMostCallees under one caller is counted in the caller's.
void Append(std::vector<Node> &Siblings, Node *Parent, Node &&N) {
  size_t Run = 0;
  for (size_t I = Siblings.size(); I-- > 0 && Siblings[I].Function == N.Function && Run < kCallsKeptApart;) {
    Run++;
  }
  if (Run > 0 && Siblings.back().Merged) {
    Node &Into = Siblings.back();
    Fold(N);
    Into.EndNs = N.EndNs;
    Into.Instructions += N.Instructions;
    Into.Calls += N.Calls;
    for (const auto &[F, Count] : N.Callees) {
      Into.Callees[F] += Count;
    }
  } else if (Run >= kCallsKeptApart) {
    Fold(N);
    Siblings.push_back(std::move(N));
  } else if (Parent != nullptr && Siblings.size() >= kMostCallees) {
    std::vector<int> Within{Parent->Function};
    if (N.Function != Parent->Function) {
      Parent->Callees[N.Function] += N.Instructions;
    }
    Within.push_back(N.Function);
    CountCallees(N, Within, Parent->Callees);
  } else {
    Siblings.push_back(std::move(N));
  }
}

} // namespace

InstructionClock::InstructionClock(const emu::DebugInfo *Pei, const emu::DebugInfo *Dxe, unsigned Mips)
    : Calls(Pei, Dxe), Rate(Mips == 0 ? kDefaultClockMips : Mips) {
  for (int Image = 0; Image < 2; Image++) {
    Tracks[Image] = std::make_unique<Track>();
    Tracks[Image]->Image = Image;
  }
}

InstructionClock::~InstructionClock() = default;

uint64_t InstructionClock::Ns(uint64_t Us, uint64_t Instructions) const {
  uint64_t Time, Work = Instructions / Rate * 1000 + Instructions % Rate * 1000 / Rate, Sum;
  if (__builtin_mul_overflow(Us, 1000, &Time) || __builtin_add_overflow(Time, Work, &Sum)) {
    return UINT64_MAX; // a board whose counter ran to its end
  }
  return Sum;
}

InstructionClock::Record &InstructionClock::RecordOf(const sim::Board &B) {
  std::unique_ptr<Record> &R = Records[&B];
  if (!R) {
    R = std::make_unique<Record>();
  }
  return *R;
}

void InstructionClock::CloseTo(Track &T, size_t Depth) {
  while (T.Open.size() > Depth) {
    Node N = std::move(T.Open.back());
    T.Open.pop_back();
    T.Ids.pop_back();
    N.EndNs = T.LastNs;
    N.Instructions = T.Rec->ImageCount[T.Image] - N.StartImageCount;
    if (T.Open.empty()) {
      Append(T.Rec->Roots[T.Image], nullptr, std::move(N));
    } else {
      Append(T.Open.back().Children, &T.Open.back(), std::move(N));
    }
  }
}

void InstructionClock::CallStarts(emu::Which Image, const std::string &What, unsigned Depth) {
  Calls.CallStarts(Image, What, Depth);
}

void InstructionClock::CallEnds(emu::Which Image, unsigned Depth) {
  Calls.CallEnds(Image, Depth);
  Track &T = *Tracks[Image == emu::Which::Pei ? 0 : 1];
  if (Depth == 0 && T.Rec != nullptr) {
    CloseTo(T, 0);
  }
}

void InstructionClock::Executed(emu::Which Image, uint64_t Rva, uint64_t StackPointer) {
  Calls.Executed(Image, Rva, StackPointer);
  const sim::Board &B = sim::Board::Current();
  Record &R = RecordOf(B);
  // The events recorded since the last instruction, and a run of accesses
  // that grew, happened after R.Instructions instructions.
  const std::vector<sim::Event> &All = B.Log.All();
  if (R.EventCount.size() > All.size()) {
    // A board gone (a debugger's replay) and another in its place: what was
    // seen of the gone one is let go.
    for (auto &T : Tracks) {
      if (T->Rec == &R) {
        T->Open.clear();
        T->Ids.clear();
        T->Rec = nullptr;
      }
    }
    R = Record();
  }
  if (!R.EventCount.empty() && All[R.EventCount.size() - 1].Count != R.LastRunCount) {
    R.LastAccessCount.back() = R.Instructions;
  }
  while (R.EventCount.size() < All.size()) {
    R.EventCount.push_back(R.Instructions);
    R.LastAccessCount.push_back(R.Instructions);
  }
  if (!All.empty()) {
    R.LastRunCount = All.back().Count;
  }

  Track &T = *Tracks[Image == emu::Which::Pei ? 0 : 1];
  if (T.Rec != &R) {
    if (T.Rec != nullptr) {
      CloseTo(T, 0);
    }
    T.Rec = &R;
  }
  Calls.OpenCalls(Image, Path);
  size_t Same = 0;
  while (Same < Path.size() && Same < T.Ids.size() && Path[Same] == T.Ids[Same]) {
    Same++;
  }
  CloseTo(T, Same);
  uint64_t Now = Ns(B.TimeUs(), R.Instructions);
  for (size_t I = Same; I < Path.size(); I++) {
    T.Ids.push_back(Path[I]);
    Node N;
    N.Function = Path[I].Function;
    N.StartNs = Now;
    N.StartImageCount = R.ImageCount[T.Image];
    T.Open.push_back(std::move(N));
  }
  R.Instructions++;
  R.ImageCount[T.Image]++;
  T.LastNs = Ns(B.TimeUs(), R.Instructions);
}

std::vector<BootClock> InstructionClock::Take(const BootRun &Run) {
  std::vector<BootClock> Out;
  for (size_t Index = 0; Index < Run.Boots.size(); Index++) {
    const sim::Board &B = *Run.Boards[Index];
    Record &R = RecordOf(B);
    for (auto &T : Tracks) {
      if (T->Rec == &R) {
        CloseTo(*T, 0);
        T->Rec = nullptr;
      }
    }
    BootClock C;
    C.Instructions = R.Instructions;
    C.EndNs = Ns(Run.Boots[Index].TimeUs, R.Instructions);
    const std::vector<sim::Event> &All = B.Log.All();
    for (size_t E = 0; E < All.size(); E++) {
      // Events after the boot's last instruction: all of it had run.
      bool Seen = E < R.EventCount.size();
      bool Grew = E + 1 == R.EventCount.size() && All[E].Count != R.LastRunCount;
      C.EventNs.push_back(Ns(All[E].TimeUs, Seen ? R.EventCount[E] : R.Instructions));
      C.LastAccessNs.push_back(Ns(All[E].Count > 1 ? All[E].LastTimeUs : All[E].TimeUs,
                                  Seen && !Grew ? R.LastAccessCount[E] : R.Instructions));
    }
    for (int Image = 0; Image < 2; Image++) {
      // Depth first: each call before its callees.
      auto Walk = [&](auto &Self, const std::vector<Node> &Level, unsigned Depth) -> void {
        for (const Node &N : Level) {
          emu::Which Which = Image == 0 ? emu::Which::Pei : emu::Which::Dxe;
          BootClock::Slice Slice{Calls.FunctionName(Which, N.Function), Depth, N.StartNs, N.EndNs, N.Instructions,
                                 N.Calls, {}};
          for (const auto &[F, Count] : N.Callees) {
            Slice.Callees.push_back({Calls.FunctionName(Which, F), Count});
          }
          C.Calls[Image].push_back(std::move(Slice));
          Self(Self, N.Children, Depth + 1);
        }
      };
      Walk(Walk, R.Roots[Image], 0);
    }
    Out.push_back(std::move(C));
  }
  // Boards of boots that are not in the run (a debugger's replays) are gone.
  for (auto &T : Tracks) {
    T->Open.clear();
    T->Ids.clear();
    T->Rec = nullptr;
  }
  Records.clear();
  return Out;
}

std::vector<BootClock> VirtualClock(const BootRun &Run) {
  auto Ns = [](uint64_t Us) { return Us > UINT64_MAX / 1000 ? UINT64_MAX : Us * 1000; };
  std::vector<BootClock> Out;
  for (size_t Index = 0; Index < Run.Boots.size(); Index++) {
    BootClock C;
    for (const sim::Event &E : Run.Boards[Index]->Log.All()) {
      C.EventNs.push_back(Ns(E.TimeUs));
      C.LastAccessNs.push_back(Ns(E.Count > 1 ? E.LastTimeUs : E.TimeUs));
    }
    C.EndNs = Ns(Run.Boots[Index].TimeUs);
    Out.push_back(std::move(C));
  }
  return Out;
}

std::string ClockLine(unsigned Mips) {
  if (Mips == 0) {
    return "virtual time only: the firmware compiled into boardsim executes no instructions of the images, so its "
           "work takes no time here (--image puts the boot on the instruction clock)";
  }
  return "virtual time plus the images' instructions at a nominal " + std::to_string(Mips) +
         " million a second (--clock-rate): a reckoning of the work between the waits, not a measurement";
}

} // namespace boardsim
