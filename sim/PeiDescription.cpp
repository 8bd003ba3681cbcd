// The "pei" section of board descriptions and the PEI phase of a boot.
#include "sim/PeiDescription.h"
#include "sim/Board.h"
#include "sim/Description.h"
#include "sim/PeiCore.h"

#include "BoardGuids.h"
#include "pei/BoardConfigPei.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace sim {

using nlohmann::json;

namespace {

// The sequence step that dispatches the board's module instead of installing a PPI; both
// DispatchesPeiModule and RunPeiPhase compare against it.
constexpr const char *kModuleName = "BoardConfigPei";

// Joins names with ", " for error messages, for example "AllocatePool, InstallPpi".
std::string NameList(const std::vector<std::string> &Names) {
  std::string Out;
  for (const std::string &Name : Names) {
    Out += (Out.empty() ? "" : ", ") + Name;
  }
  return Out;
}

// Each element is a 7-bit I2C address, at most 0x7F; repeated addresses collapse in the set.
std::set<uint8_t> ParseAddresses(const JsonReader &R, const json &Node, const std::string &Path) {
  R.Array(Node, Path);
  std::set<uint8_t> Out;
  for (size_t Index = 0; Index < Node.size(); Index++) {
    Out.insert((uint8_t)R.Unsigned(Node[Index], JsonReader::Element(Path, Index), 0x7F));
  }
  return Out;
}

// The string "absent" removes the Setup variable, so GetVariable answers EFI_NOT_FOUND. Otherwise
// the object gives an optional size, at most 1 MiB and kSetupBufferSize by default, and sparse
// byte values over zeros: {"size": 16, "bytes": {"3": 1}} makes 16 zero bytes with byte 3 set to
// 1.
void ParseSetup(const JsonReader &R, const json &Node, const std::string &Path, PeiDescription &P) {
  if (Node.is_string() && Node.get<std::string>() == "absent") {
    P.Setup.reset();
    return;
  }
  R.Object(Node, Path, {"size", "bytes"});
  uint64_t Size = Node.contains("size") ? R.Unsigned(Node["size"], Path + ".size", 1 << 20) : kSetupBufferSize;
  std::vector<uint8_t> Data(Size, 0);
  if (Node.contains("bytes")) {
    if (!Node["bytes"].is_object()) {
      R.Fail(Path + ".bytes", "an object of byte values by offset, like {\"3999\": 1}");
    }
    for (auto It = Node["bytes"].begin(); It != Node["bytes"].end(); ++It) {
      std::string Item = JsonReader::Member(Path + ".bytes", It.key());
      std::string Expected = "an offset inside the variable (below " + std::to_string(Size) + ") as the key";
      // The key is read without a bound and then checked against Size, so the error message can
      // state the limit.
      uint64_t Offset = R.KeyNumber(It.key(), Item, UINT64_MAX, Expected);
      if (Offset >= Size) {
        R.Fail(Item, Expected);
      }
      Data[Offset] = (uint8_t)R.Unsigned(It.value(), Item, 0xFF);
    }
  }
  P.Setup = std::move(Data);
}

void ParseFaults(const JsonReader &R, const json &Node, const std::string &Path, PeiDescription &P) {
  static const std::vector<std::string> Services = {"AllocatePool", "InstallPpi", "NotifyPpi", "LocatePpi"};
  R.Array(Node, Path);
  for (size_t Index = 0; Index < Node.size(); Index++) {
    std::string Item = JsonReader::Element(Path, Index);
    const json &F = Node[Index];
    R.Object(F, Item, {"service", "guid", "call", "status"});
    Fault Out;
    // A missing service reads as empty and fails the name check below, so every fault must name
    // one of the four services.
    Out.Service = F.contains("service") ? R.String(F["service"], Item + ".service") : "";
    if (std::find(Services.begin(), Services.end(), Out.Service) == Services.end()) {
      R.Fail(Item + ".service", "one of " + NameList(Services));
    }
    if (F.contains("guid")) {
      Out.Guid = R.Guid(F["guid"], Item + ".guid");
    }
    if (F.contains("call")) {
      Out.Call = (unsigned)R.Unsigned(F["call"], Item + ".call", 1000000);
    }
    // Without a status, LocatePpi faults answer EFI_NOT_FOUND and faults of the other services
    // EFI_OUT_OF_RESOURCES.
    Out.Status = F.contains("status") ? R.Status(F["status"], Item + ".status")
                 : Out.Service == "LocatePpi" ? EFI_NOT_FOUND
                                              : EFI_OUT_OF_RESOURCES;
    P.Faults.push_back(Out);
  }
}

} // namespace

// False without a "pei" section, whatever the sequence holds.
bool DispatchesPeiModule(const PeiDescription &P) {
  return P.Present && std::find(P.Sequence.begin(), P.Sequence.end(), kModuleName) != P.Sequence.end();
}

std::vector<std::string> DefaultPeiSequence() {
  return {"pcdPpi",    "readOnlyVariable2Ppi", "BoardConfigPei",  "bmcTransportPpi",  "smbus2Ppi",
          "stallPpi", "boardI2cPpi",          "channelTablePpi", "channelProgramPpi"};
}

// The allowed names are those of the default sequence, built once; a section may order or repeat
// them freely.
const std::vector<std::string> &PeiSequenceNames() {
  static const std::vector<std::string> Names = DefaultPeiSequence();
  return Names;
}


void ParsePeiSection(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &D) {
  R.Object(Node, Path,
           {"sequence", "setup", "straps", "bmc", "i2c", "smbus2", "stall", "channelTable", "channelProgram",
            "faults"});
  PeiDescription &P = D.Pei;
  // Resetting first means a section fills only what it names: everything else keeps its default,
  // including a zeroed Setup of kSetupBufferSize bytes and the default sequence.
  P = PeiDescription{};
  P.Present = true;
  P.Setup = std::vector<uint8_t>(kSetupBufferSize, 0);
  P.Sequence = DefaultPeiSequence();
  if (Node.contains("sequence")) {
    const json &S = Node["sequence"];
    R.Array(S, Path + ".sequence");
    // A given sequence replaces the default entirely; an empty array leaves the PEI core
    // installing and dispatching nothing.
    P.Sequence.clear();
    for (size_t Index = 0; Index < S.size(); Index++) {
      std::string Item = JsonReader::Element(Path + ".sequence", Index);
      std::string Name = R.String(S[Index], Item);
      if (std::find(PeiSequenceNames().begin(), PeiSequenceNames().end(), Name) == PeiSequenceNames().end()) {
        R.Fail(Item, "one of " + NameList(PeiSequenceNames()));
      }
      P.Sequence.push_back(Name);
    }
  }
  if (Node.contains("setup")) {
    ParseSetup(R, Node["setup"], Path + ".setup", P);
  }
  if (Node.contains("straps")) {
    const json &S = Node["straps"];
    R.Object(S, Path + ".straps", {"a", "b"});
    if (S.contains("a")) {
      P.I2c.StrapA = (uint8_t)R.Unsigned(S["a"], Path + ".straps.a", 0xFF);
    }
    if (S.contains("b")) {
      P.I2c.StrapB = (uint8_t)R.Unsigned(S["b"], Path + ".straps.b", 0xFF);
    }
  }
  if (Node.contains("bmc")) {
    const json &B = Node["bmc"];
    std::string At = Path + ".bmc";
    R.Object(B, At, {"failures", "failStatus", "failCount", "answerStatus", "answerCount"});
    if (B.contains("failures")) {
      P.Bmc.Failures = (unsigned)R.Unsigned(B["failures"], At + ".failures", 1000);
    }
    if (B.contains("failStatus")) {
      P.Bmc.FailStatus = R.Status(B["failStatus"], At + ".failStatus");
    }
    if (B.contains("failCount")) {
      P.Bmc.FailCount = (uint8_t)R.Unsigned(B["failCount"], At + ".failCount", 0xFF);
    }
    if (B.contains("answerStatus")) {
      P.Bmc.AnswerStatus = R.Status(B["answerStatus"], At + ".answerStatus");
    }
    if (B.contains("answerCount")) {
      P.Bmc.AnswerCount = (uint8_t)R.Unsigned(B["answerCount"], At + ".answerCount", 0xFF);
    }
  }
  if (Node.contains("i2c")) {
    const json &I = Node["i2c"];
    std::string At = Path + ".i2c";
    R.Object(I, At, {"failRead", "failWrite", "failStatus", "muxInitial"});
    if (I.contains("failRead")) {
      P.I2c.FailRead = ParseAddresses(R, I["failRead"], At + ".failRead");
    }
    if (I.contains("failWrite")) {
      P.I2c.FailWrite = ParseAddresses(R, I["failWrite"], At + ".failWrite");
    }
    if (I.contains("failStatus")) {
      P.I2c.FailStatus = R.Status(I["failStatus"], At + ".failStatus");
    }
    if (I.contains("muxInitial")) {
      P.I2c.MuxInitial = (uint8_t)R.Unsigned(I["muxInitial"], At + ".muxInitial", 0xFF);
    }
  }
  // The three PPIs whose only setting is their returned status share this parser; each accepts an
  // object holding at most "status".
  auto StatusOnly = [&](const char *Key, EFI_STATUS &Status) {
    if (Node.contains(Key)) {
      R.Object(Node[Key], Path + "." + Key, {"status"});
      if (Node[Key].contains("status")) {
        Status = R.Status(Node[Key]["status"], Path + "." + Key + ".status");
      }
    }
  };
  StatusOnly("smbus2", P.SmbusStatus);
  StatusOnly("stall", P.StallStatus);
  StatusOnly("channelProgram", P.ChannelProgramStatus);
  if (Node.contains("channelTable")) {
    const json &C = Node["channelTable"];
    R.Object(C, Path + ".channelTable", {"status", "fill"});
    if (C.contains("status")) {
      P.ChannelTableStatus = R.Status(C["status"], Path + ".channelTable.status");
    }
    if (C.contains("fill")) {
      P.ChannelTableFills = R.Boolean(C["fill"], Path + ".channelTable.fill");
    }
  }
  if (Node.contains("faults")) {
    ParseFaults(R, Node["faults"], Path + ".faults", P);
  }
}

// The platform's PPI functions read Settings on each call; the multiplexer starts at its initial
// value, and the faults are copied so their counting leaves the description untouched.
void ApplyPeiDescription(const PeiDescription &P, Board &B) {
  B.Pei.Platform.Settings = P;
  B.Pei.Platform.Mux = P.I2c.MuxInitial;
  B.Pei.Faults = P.Faults;
}

// Start comes first so the services word below the IDT exists before the module runs. Steps run
// strictly in order, so a PPI installed after the module returns reaches it only through notify
// callbacks it registered.
void RunPeiPhase(Board &B, const PeiDescription &P) {
  B.Record(PhaseEvent(kPhasePei));
  B.Pei.Start();
  for (const std::string &Step : P.Sequence) {
    if (Step == kModuleName) {
      B.Note("PEI core dispatches BoardConfigPei");
      EFI_STATUS Status = B.Firmware->RunPeiEntry(B);
      B.Note("BoardConfigPeiEntry returned " + StatusName(Status));
    } else {
      // Install's false return for an unknown name is not checked; parsed sequences hold only
      // known names.
      B.Pei.Platform.Install(Step);
    }
  }
  B.Note("PEI phase ends");
}

} // namespace sim
