// Going back through checkpoints lands exactly where a replay of the boot
// from its start lands: the same session of a client, run once with
// checkpoints close together and once without any, stops with the same
// registers, the same guest memory and the same trace at every stop, byte
// for byte, on both processors and with the client's changes in the
// history.
#include "emu/GdbStub.h"
#include "emu/GdbTarget.h"
#include "emu/ImageFirmware.h"
#include "sim/DebugBoard.h"
#include "sim/Runner.h"
#include "support/GdbClient.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace checkpointstest {

// What a stop shows, in full.
struct StopLook {
  uint64_t Position = 0; // the instruction count where it stops
  std::string Registers;
  std::vector<std::pair<uint64_t, std::string>> Pages; // guest memory the boot wrote, by page
  std::vector<std::string> Trace;
  uint64_t Ticks = 0;
  std::pair<uint64_t, uint64_t> Blocks; // the hang rules' counts
  bool operator==(const StopLook &Other) const {
    return Position == Other.Position && Registers == Other.Registers && Pages == Other.Pages &&
           Trace == Other.Trace && Ticks == Other.Ticks && Blocks == Other.Blocks;
  }
};

// An event as the looks compare it: what it says and when.
std::string EventLine(const sim::Event &E) {
  return sim::Describe(E) + " @" + std::to_string(E.TimeUs) + "-" + std::to_string(E.LastTimeUs);
}

StopLook LookAt(emu::GuestCpu &Cpu) {
  StopLook L;
  emu::gdb::CpuTarget T(Cpu);
  const auto &Regs = emu::gdb::Registers(T.X64());
  for (size_t Index = 0; Index < Regs.size(); Index++) {
    uint8_t Value[16] = {};
    T.ReadRegister(Index, Value);
    L.Registers += emu::gdb::ToHex(Value, Regs[Index].Bits / 8);
  }
  // The vector registers and their control word, which the debugger does not show.
  std::vector<int> More = {UC_X86_REG_MXCSR};
  for (int Id = UC_X86_REG_XMM0; Id <= (T.X64() ? UC_X86_REG_XMM15 : UC_X86_REG_XMM7); Id++) {
    More.push_back(Id);
  }
  for (int Id : More) {
    uint8_t Value[16] = {};
    Cpu.ReadRegisterBytes(Id, Value);
    L.Registers += emu::gdb::ToHex(Value, sizeof Value);
  }
  emu::MemoryImage Memory = emu::MemoryImage::Take(Cpu.Memory(), nullptr);
  for (const emu::MemoryImage::Page &P : Memory.Pages()) {
    static const emu::MemoryImage::PageBytes kZero{};
    // The board's service areas hold its tables, whose header copies carry
    // bytes of the board's host records that a boot from the start does not
    // make again (their padding): left out.
    const emu::Region *R = Cpu.Memory().At(P.Guest);
    bool Services = R != nullptr && R->Name.find("services") != std::string::npos;
    if (*P.Bytes != kZero && !Services) {
      L.Pages.push_back({P.Guest, std::string(P.Bytes->begin(), P.Bytes->end())});
    }
  }
  for (const sim::Event &E : Cpu.Board().Log.All()) {
    L.Trace.push_back(EventLine(E));
  }
  L.Ticks = Cpu.Board().Ticks;
  L.Blocks = Cpu.BlockCounts();
  return L;
}

// The boards at the end of the run, once the client has left: each one's
// trace, the bytes its UARTs sent, its protocols, events and PPIs.
std::vector<std::string> LookAtTheEnd(const sim::Runner &R) {
  std::vector<std::string> End;
  for (const auto &B : R.Boards()) {
    for (const sim::Event &E : B->Log.All()) {
      End.push_back(EventLine(E));
    }
    if (B->Debug) {
      End.push_back("sent " + std::string(B->Debug->IoUart.Sent.begin(), B->Debug->IoUart.Sent.end()) + " | " +
                    std::string(B->Debug->MmioUart.Sent.begin(), B->Debug->MmioUart.Sent.end()));
    }
    End.push_back("protocols " + std::to_string(B->Dxe.Protocols().size()) + ", events " +
                  std::to_string(B->Dxe.Events().size()) + ", PPIs " + std::to_string(B->Pei.Ppis().size()) +
                  ", allocations " + std::to_string(B->Ram.Allocations().size()));
  }
  return End;
}

struct Session {
  std::vector<StopLook> Stops;
  std::vector<std::string> End;
  std::vector<std::string> Answers;
  uint64_t Replays = 0, Restores = 0;
};

// Boots the board under a stub with checkpoints Spacing instructions apart
// (0: none) and runs Script from the client; every stop is looked at.
Session RunSession(const std::string &BoardJson, const std::string &DxeImage, bool Pei, uint64_t Spacing,
            const std::vector<std::string> &Script) {
  emu::GdbOptions Options;
  Options.Pei = Pei;
  auto Stub = std::make_shared<emu::GdbStub>(Options);
  Stub->UseCheckpointSpacing(Spacing);
  Session S;
  Stub->OnStop([&S, Stub = Stub.get()](emu::GuestCpu &Cpu) {
    S.Stops.push_back(LookAt(Cpu));
    S.Stops.back().Position = Stub->StoppedAt();
  });
  emu::ImageOptions Images;
  Images.PeiImage = std::string(IMAGE_DIR) + "/BoardConfigPei.te";
  Images.DxeImage = std::string(IMAGE_DIR) + "/" + DxeImage;
  Images.Observer = Stub.get();
  Images.ObservePei = Pei;
  auto Set = std::make_shared<emu::ImageSet>(Images);
  Stub->UseImages(*Set);
  // A board as JSON text, or the name of a board of boards/.
  sim::BoardDescription D = BoardJson[0] == '{' ? sim::ParseBoardDescription("board.json", BoardJson)
                                                : sim::LoadBoardDescription(std::string(BOARDS_DIR) + "/" + BoardJson);

  std::thread Client([&S, &Script, Port = Stub->Port()] {
    GdbClient C(Port);
    if (!C.Connected()) {
      return;
    }
    S.Answers.push_back(C.Ask("QStartNoAckMode", true));
    for (const std::string &Packet : Script) {
      S.Answers.push_back(C.Ask(Packet));
    }
    S.Answers.push_back(C.Ask("D"));
  });
  std::shared_ptr<sim::Runner> Runner;
  Stub->Run(
      [&] {
        Runner = std::make_shared<sim::Runner>(D);
        Runner->Way = [Set](sim::Board &B) { return Set->WayFor(B); };
        return Runner->Run();
      },
      "board");
  Client.join();
  S.End = LookAtTheEnd(*Runner);
  S.Replays = Stub->Replays();
  S.Restores = Stub->Restores();
  return S;
}

std::vector<std::string> Repeat(const std::string &Packet, size_t Times) { return std::vector<std::string>(Times, Packet); }

std::vector<std::string> operator+(std::vector<std::string> A, const std::vector<std::string> &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Where two looks' memory differs first.
std::string PagesDiffer(const StopLook &A, const StopLook &B) {
  for (size_t Index = 0; Index < std::max(A.Pages.size(), B.Pages.size()); Index++) {
    if (Index >= A.Pages.size() || Index >= B.Pages.size() || A.Pages[Index] != B.Pages[Index]) {
      uint64_t Page = Index < A.Pages.size() ? A.Pages[Index].first : B.Pages[Index].first;
      std::string Where = "page " + emu::gdb::HexNumber(Page);
      if (Index < A.Pages.size() && Index < B.Pages.size() && A.Pages[Index].first == B.Pages[Index].first) {
        for (size_t Byte = 0; Byte < emu::kPageSize; Byte++) {
          if (A.Pages[Index].second[Byte] != B.Pages[Index].second[Byte]) {
            return Where + " byte " + emu::gdb::HexNumber(Byte) + " " + emu::gdb::ToHex((const uint8_t *)A.Pages[Index].second.data() + (Byte & ~7ul) - 64, 96) + " vs " + emu::gdb::ToHex((const uint8_t *)B.Pages[Index].second.data() + (Byte & ~7ul), 16);
          }
        }
      }
      return Where + " is in one only";
    }
  }
  return "";
}

struct SessionCase {
  const char *What;
  const char *Board;
  const char *DxeImage;
  bool Pei;
  std::vector<std::string> Script;
};

class CheckpointsTest : public ::testing::TestWithParam<SessionCase> {};

TEST_P(CheckpointsTest, GoingBackLandsWhereAReplayFromTheStartLands) {
  const SessionCase &C = GetParam();
  Session Replayed = RunSession(C.Board, C.DxeImage, C.Pei, 0, C.Script);
  Session Restored = RunSession(C.Board, C.DxeImage, C.Pei, 8, C.Script);
  ASSERT_EQ(Replayed.Answers.size(), C.Script.size() + 2) << "the client could not finish its session";
  EXPECT_EQ(Replayed.Answers, Restored.Answers);
  ASSERT_EQ(Replayed.Stops.size(), Restored.Stops.size());
  for (size_t Index = 0; Index < Replayed.Stops.size(); Index++) {
    const StopLook &A = Replayed.Stops[Index], &B = Restored.Stops[Index];
    EXPECT_EQ(A.Position, B.Position) << "instruction count at stop " << Index;
    EXPECT_EQ(A.Registers, B.Registers) << "registers at stop " << Index;
    EXPECT_TRUE(A.Pages == B.Pages) << "guest memory at stop " << Index << ": " << PagesDiffer(A, B);
    EXPECT_EQ(A.Trace, B.Trace) << "trace at stop " << Index;
    EXPECT_EQ(A.Ticks, B.Ticks) << "clock at stop " << Index;
    EXPECT_EQ(A.Blocks, B.Blocks) << "the hang rules' block counts at stop " << Index;
  }
  EXPECT_EQ(Replayed.End, Restored.End) << "the boards at the end of the run";
  // Both ways went back for real: one by replays only, the other mostly
  // by checkpoints.
  EXPECT_EQ(Replayed.Restores, 0u);
  EXPECT_GT(Replayed.Replays, 0u);
  EXPECT_GT(Restored.Restores, Restored.Replays);
  EXPECT_GT(Restored.Stops.size(), C.Script.size() / 2) << "the session ended early";
}

// rcx: register 2 on x86-64, 1 on IA-32. From the return of the polling
// function back into its loop, a change of the polls left and of a word of
// the stack, on and back over the change again, then back to a breakpoint.
const std::vector<std::string> kPollSession =
    std::vector<std::string>{"Z0,a00000,1", "c"} + Repeat("bs", 24) + Repeat("s", 3) +
    std::vector<std::string>{"P2=0300000000000000", "Mc00100,8:1122334455667788"} + Repeat("s", 5) +
    Repeat("bs", 15) + Repeat("s", 4) + std::vector<std::string>{"bc"} + Repeat("bs", 3) +
    std::vector<std::string>{"z0,a00000,1", "c"};

const std::vector<std::string> kStepSession = Repeat("s", 150) + Repeat("bs", 40) +
                                              std::vector<std::string>{"P1=07000000", "s", "s"} + Repeat("bs", 9) +
                                              Repeat("s", 30) + std::vector<std::string>{"bc"} + Repeat("bs", 3);

const std::vector<std::string> kDxeStepSession = Repeat("s", 600) + Repeat("bs", 50) +
                                                 std::vector<std::string>{"P2=0700000000000000", "s", "s"} +
                                                 Repeat("bs", 9) + Repeat("s", 30) + Repeat("bs", 31);

// From one return into the board to the next (the first is often that of
// a call a service made into the image, a notify function: going back
// from there restores a checkpoint of the call further out), through the
// services and devices the driver uses on the way; then a change of the
// stack below its pointer, and of the result a call gives the board, in the
// history. Trap: the return trap's address; Result: the result register's
// change; Memory: the stack's.
std::vector<std::string> ReturnsSession(const std::string &Trap, const std::string &Result, const std::string &Memory) {
  return std::vector<std::string>{"Z0," + Trap + ",1", "c"} + Repeat("bs", 12) + Repeat("s", 4) +
         std::vector<std::string>{"c"} + Repeat("bs", 40) + std::vector<std::string>{"bc", "bc", "c"} +
         Repeat("bs", 25) + Repeat("s", 10) + std::vector<std::string>{"M" + Memory} + Repeat("s", 3) +
         Repeat("bs", 8) + std::vector<std::string>{"c", "P" + Result, "s", "bs", "bs", "s", "z0," + Trap + ",1", "bc"};
}
const std::vector<std::string> kDxeReturns = ReturnsSession("a00000", "0=0500000000000000", "c1fd00,8:0102030405060708");
const std::vector<std::string> kPeiReturns = ReturnsSession("700000", "0=05000000", "80fd00,4:01020304");
// Then from the start of the history, forward and back again one
// instruction at a time over everything the driver does first: each step
// back runs forward from the checkpoint before it, over each service call and
// device access once more.
const std::vector<std::string> kDxeReturnsAndWalk = kDxeReturns + Repeat("s", 1500) + Repeat("bs", 1500);

std::string SessionName(const ::testing::TestParamInfo<SessionCase> &Info) {
  static const char *const Names[] = {"DxePollingLoop", "DxeDriver",     "PeiModule",       "DebugOutput",
                                      "PciVpd",         "SmmAndS3Table", "NotifyFunctions", "PeiPpis"};
  return Names[Info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Boots, CheckpointsTest,
    ::testing::Values(
        SessionCase{"a polling loop of the DXE processor", R"({"tokens":{"1000":49}})", "MisbehavingDxe.efi", false,
                    kPollSession},
        SessionCase{"the DXE driver's own code", "nic-default.json", "BoardConfigDxe.efi", false, kDxeStepSession},
        SessionCase{"the PEI module in flash", "straps-board7.json", "BoardConfigDxe.efi", true, kStepSession},
        SessionCase{"debug output through both UARTs and the post-code decoder", "debug-output.json",
                    "BoardConfigDxe.efi", false, kDxeReturnsAndWalk},
        SessionCase{"the NIC's VPD read through PCI configuration space", "nic-vpd.json", "BoardConfigDxe.efi", false,
                    kDxeReturnsAndWalk},
        SessionCase{"the SMM communication and the S3 table", "s3-close.json", "BoardConfigDxe.efi", false,
                    kDxeReturns},
        SessionCase{"the late-init trigger's notify functions", "lateinit-trigger-twice.json", "BoardConfigDxe.efi",
                    false, kDxeReturns},
        SessionCase{"the PEI module's PPIs, I2C and BMC", "pei-bmc-zero-count.json", "BoardConfigDxe.efi", true,
                    kPeiReturns}),
    SessionName);

} // namespace checkpointstest

namespace checkpointstest {

// A watch set while the processor stands inside a block that was
// translated with no watch in place (accesses stay on the emulator's fast
// path until one is set) sees the block's next access: from the return
// into the board, back to the driver's RET, and a read watch on the return
// address it pops.
TEST(CheckpointsTest, AWatchSetInsideATranslatedBlockSeesItsNextAccess) {
  for (uint64_t Spacing : {uint64_t{0}, emu::GdbStub::kCheckpointSpacing}) {
    Session S = RunSession(R"({"tokens":{"1000":49}})", "MisbehavingDxe.efi", false, Spacing,
                           {"Z0,a00000,1", "c", "bs", "z0,a00000,1", "Z3,c1ffd8,8", "c"});
    ASSERT_EQ(S.Answers.size(), 8u);
    EXPECT_EQ(S.Answers[6].rfind("T05", 0), 0u) << S.Answers[6];
    EXPECT_NE(S.Answers[6].find(";rwatch:c1ffd8;"), std::string::npos) << S.Answers[6];
  }
}

} // namespace checkpointstest

namespace checkpointstest {

// Running on with no breakpoint, the stub lets the instructions up to the
// next one it must see pass unseen, counted by the processor. The count
// stays exact: a session that stops at watches and goes back and forth from
// there answers and stops as the same session does with a breakpoint that
// is never hit in place, which makes the stub look at every instruction.
TEST(CheckpointsTest, InstructionsLetPassAreCountedExactly) {
  const std::vector<std::string> Script =
      std::vector<std::string>{"Z4,c1ffd0,8", "c", "c"} + Repeat("bs", 4) +
      std::vector<std::string>{"s", "bc", "c", "c"} + Repeat("bs", 3) +
      std::vector<std::string>{"z4,c1ffd0,8", "Z2,c00000,40000", "c", "c"} + Repeat("bs", 2) +
      std::vector<std::string>{"bc", "c"};
  for (uint64_t Spacing : {uint64_t{0}, emu::GdbStub::kCheckpointSpacing}) {
    Session Quiet = RunSession(R"({"tokens":{"1000":49}})", "MisbehavingDxe.efi", false, Spacing,
                               std::vector<std::string>{"?"} + Script);
    Session Looked = RunSession(R"({"tokens":{"1000":49}})", "MisbehavingDxe.efi", false, Spacing,
                                std::vector<std::string>{"Z0,1,1"} + Script);
    ASSERT_EQ(Quiet.Answers.size(), Script.size() + 3) << "the client could not finish its session";
    ASSERT_EQ(Looked.Answers.size(), Quiet.Answers.size());
    for (size_t Index = 2; Index < Quiet.Answers.size(); Index++) {
      EXPECT_EQ(Quiet.Answers[Index], Looked.Answers[Index]) << "answer " << Index << " (spacing " << Spacing << ")";
    }
    // The second stop lies past the polling loop, where the first long
    // stretch the stub let pass ends.
    EXPECT_NE(Quiet.Answers[4].find("awatch:c1ffd0;"), std::string::npos) << Quiet.Answers[4];
    EXPECT_NE(Quiet.Answers[4], Quiet.Answers[3]);
    ASSERT_EQ(Quiet.Stops.size(), Looked.Stops.size());
    for (size_t Index = 0; Index < Quiet.Stops.size(); Index++) {
      EXPECT_TRUE(Quiet.Stops[Index] == Looked.Stops[Index]) << "stop " << Index << " (spacing " << Spacing << ")";
    }
  }
}

} // namespace checkpointstest
