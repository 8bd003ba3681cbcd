// The two rules of the trace comparison.
#include "sim/Reconcile.h"
#include "sim/Board.h"

#include <algorithm>

namespace sim {

// Copies the event and rewrites only the address field its kind carries; an address that is held
// in board RAM is kept. For example, a ProtocolInstalled event whose A points to a host global
// becomes ~0.
Event WithStableAddresses(const Event &E, const Board &B) {
  Event R = E;
  // Works by reference on the copy R, never on E.
  auto Address = [&](uint64_t &Field) {
    if (!B.Ram.Held(Field)) {
      Field = kOutsideBoardRam;
    }
  };
  switch (E.Kind) {
  case EventKind::ProtocolInstalled:
  case EventKind::PpiInstalled:
  case EventKind::PoolFreed:
  case EventKind::PoolAllocated:
    Address(R.A);
    break;
  case EventKind::PortWriteTagged: // EAX: the text's address
    Address(R.Value);
    break;
  case EventKind::Note: // a debug-trap text out of reach names its address in A
    // The guard keeps a zero A as zero rather than mapping it to kOutsideBoardRam.
    if (E.A != 0) {
      Address(R.A);
    }
    break;
  default:
    break;
  }
  return R;
}

// Expresses PEI pool sizes in words. With a 4-byte word, 24 bytes becomes 6; with an 8-byte word,
// 48 bytes also becomes 6, so the two ways match. A size of 10 with a 4-byte word does not divide
// and stays in bytes.
Event Reconciled(const Event &E, const Board &B) {
  Event R = WithStableAddresses(E, B);
  if (E.Kind == EventKind::PoolAllocated) {
    unsigned Word = B.Firmware->PeiWordSize();
    if (E.Text == "PEI" && E.B % Word == 0) {
      R.B = E.B / Word;
      R.Width = 1; // counted in words, as Describe shows
    }
  }
  return R;
}

std::vector<Event> ReconciledTrace(const Board &B) {
  std::vector<Event> Out;
  Out.reserve(B.Log.All().size());
  for (const Event &E : B.Log.All()) {
    Out.push_back(Reconciled(E, B));
  }
  return Out;
}

// Count and LastTimeUs are compared as well, so folded repeats must match too.
bool SameEvent(const Event &A, const Event &B) {
  return A.Kind == B.Kind && A.TimeUs == B.TimeUs && A.A == B.A && A.B == B.B && A.Value == B.Value &&
         A.Width == B.Width && A.Text == B.Text && A.Bytes == B.Bytes && A.Count == B.Count &&
         A.LastTimeUs == B.LastTimeUs;
}

namespace {

std::string Line(const Event &E) { return std::to_string(E.TimeUs) + " us " + EventKindName(E.Kind) + ": " + Describe(E); }

} // namespace

// Checks boot counts first, then each boot's events in order, then each boot's ending. The first
// mismatch found is the one reported.
std::string FirstDifference(const ComparedRun &Host, const ComparedRun &Image) {
  if (Host.Boots.size() != Image.Boots.size()) {
    return std::to_string(Host.Boots.size()) + (Host.Boots.size() == 1 ? " boot" : " boots") + " on the host, " +
           std::to_string(Image.Boots.size()) +
           " with the images";
  }
  for (size_t Boot = 0; Boot < Host.Boots.size() && Boot < Host.Traces.size() && Boot < Image.Traces.size(); Boot++) {
    const std::vector<Event> &A = Host.Traces[Boot], &B = Image.Traces[Boot];
    // Runs to the longer trace, so a trace that stops early differs at the first missing index and
    // shows "(trace ends)".
    for (size_t Index = 0; Index < std::max(A.size(), B.size()); Index++) {
      if (Index < A.size() && Index < B.size() && SameEvent(A[Index], B[Index])) {
        continue;
      }
      std::string Text = "boot " + std::to_string(Boot + 1) + ", event " + std::to_string(Index) + ":\n";
      // Up to three earlier events are shown, taken from the host trace alone; every earlier index
      // matched on both sides, so one side is enough. For example, at Index 5 the events shown are
      // 2, 3 and 4.
      for (size_t Before = Index >= 3 ? Index - 3 : 0; Before < Index && Before < A.size(); Before++) {
        Text += "    " + Line(A[Before]) + "\n";
      }
      Text += "  host:   " + (Index < A.size() ? Line(A[Index]) : std::string("(trace ends)")) + "\n";
      Text += "  images: " + (Index < B.size() ? Line(B[Index]) : std::string("(trace ends)")) + "\n";
      return Text;
    }
    // Checked only once every event of this boot has matched.
    if (Host.Boots[Boot].How != Image.Boots[Boot].How) {
      return "boot " + std::to_string(Boot + 1) + " ends differently: " + EndName(Host.Boots[Boot].How) +
             " on the host, " + EndName(Image.Boots[Boot].How) + " with the images";
    }
  }
  return "";
}

} // namespace sim
