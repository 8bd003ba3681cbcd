// Evaluation of DXE dependency expressions for the board's dispatcher.
#include "sim/Dispatch.h"
#include "sim/Board.h"

#include "ModuleGuids.h"

#include <cstring>

namespace sim {

namespace {

enum Opcode : uint8_t { kBefore = 0, kAfter, kPush, kAnd, kOr, kNot, kTrue, kFalse, kEnd, kSor };

const std::vector<uint8_t> kShippedDepex = {
#include "BoardConfigDxeDepex.inc"
};

} // namespace

DepexVerdict EvaluateDxeDepex(const std::vector<uint8_t> &Code,
                              const std::function<bool(const EFI_GUID &)> &Installed) {
  // Runs the expression as a stack machine over Code, with At moving past each opcode and any GUID
  // it carries. Pop has no empty check, so each operator checks the stack size before calling it.
  DepexVerdict V;
  std::vector<bool> Stack;
  auto Pop = [&]() {
    bool Top = Stack.back();
    Stack.pop_back();
    return Top;
  };
  for (size_t At = 0; At < Code.size();) {
    const uint8_t Op = Code[At++];
    switch (Op) {
    case kBefore:
    case kAfter:
    case kSor:
      V.Fault = Op == kSor ? "SOR waits for a Schedule() call" : "BEFORE and AFTER order it against other drivers";
      return V;
    case kPush: {
      // Counts the bytes left rather than adding to At, so a truncated PUSH near the end cannot
      // overflow the index.
      if (Code.size() - At < sizeof(EFI_GUID)) {
        V.Fault = "PUSH without its GUID";
        return V;
      }
      EFI_GUID Guid;
      std::memcpy(&Guid, &Code[At], sizeof Guid);
      At += sizeof Guid;
      const bool There = Installed(Guid);
      if (!There) {
        // Every uninstalled GUID is recorded, even one an OR makes irrelevant: with A installed
        // and B not, "PUSH A PUSH B OR END" holds yet lists B.
        V.Missing.push_back(Guid);
      }
      Stack.push_back(There);
      break;
    }
    case kAnd:
    case kOr: {
      if (Stack.size() < 2) {
        V.Fault = "an operator without its operands";
        return V;
      }
      const bool Right = Pop(), Left = Pop();
      Stack.push_back(Op == kAnd ? Left && Right : Left || Right);
      break;
    }
    case kNot:
      if (Stack.empty()) {
        V.Fault = "NOT without its operand";
        return V;
      }
      Stack.back() = !Stack.back();
      break;
    case kTrue:
    case kFalse:
      Stack.push_back(Op == kTrue);
      break;
    case kEnd:
      // END must be the last byte and leave exactly one value, so trailing bytes or a leftover
      // operand are refused.
      if (Stack.size() != 1 || At != Code.size()) {
        V.Fault = "END does not leave exactly one value at the end";
        return V;
      }
      V.Holds = Stack.back();
      return V;
    default:
      V.Fault = "unknown opcode " + std::to_string(Op);
      return V;
    }
  }
  // Reaching the end of Code without END, including empty Code, never holds.
  V.Fault = "no END";
  return V;
}

const std::vector<uint8_t> &BoardConfigDxeDepex() { return kShippedDepex; }

DepexVerdict EvaluateBoardConfigDxeDepex(const Board &B) {
  return EvaluateDxeDepex(BoardConfigDxeDepex(), [&B](const EFI_GUID &Guid) {
    // Stall is served from the start, so the Metronome GUID counts as installed whatever the
    // protocol database holds.
    return GuidEqual(Guid, gEfiMetronomeArchProtocolGuid) || B.Dxe.Find(Guid) != nullptr;
  });
}

std::string MissingText(const DepexVerdict &V) {
  std::string Text;
  for (size_t Index = 0; Index < V.Missing.size(); Index++) {
    // One name gives "A", two give "A and B", three give "A, B and C", and none gives empty text.
    Text += (Index == 0 ? "" : Index + 1 == V.Missing.size() ? " and " : ", ") + DxeServices::GuidName(V.Missing[Index]);
  }
  return Text;
}

} // namespace sim
