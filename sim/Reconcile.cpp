// The two rules of the trace comparison.
#include "sim/Reconcile.h"
#include "sim/Board.h"

namespace sim {

Event WithStableAddresses(const Event &E, const Board &B) {
  Event R = E;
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
    if (E.A != 0) {
      Address(R.A);
    }
    break;
  default:
    break;
  }
  return R;
}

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

bool SameEvent(const Event &A, const Event &B) {
  return A.Kind == B.Kind && A.TimeUs == B.TimeUs && A.A == B.A && A.B == B.B && A.Value == B.Value &&
         A.Width == B.Width && A.Text == B.Text && A.Bytes == B.Bytes && A.Count == B.Count &&
         A.LastTimeUs == B.LastTimeUs;
}

} // namespace sim
