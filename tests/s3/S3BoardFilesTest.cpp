// The debug and S3 board files run end to end on the virtual board: the
// start-up's five steps in order, debug text per channel, the S3 record's life
// and the SMM message; and the board file checks of the debug and s3 keys.
#include "S3Records.h"
#include "sim/Runner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using sim::EventKind;

namespace {

// BOARDS_DIR comes from the build, so board files are found wherever the tests run.
std::string BoardPath(const char *Name) {
  return std::string(BOARDS_DIR) + "/" + Name;
}

struct BoardRun {
  std::vector<sim::BootRecord> Boots;
  // The runner is kept alive inside the result, because Log() and Texts() read the trace of its
  // last board.
  std::unique_ptr<sim::Runner> R;
  const sim::Trace &Log() const { return R->Boards().back()->Log; }
  // Frames are returned as raw bytes, line ends included, unlike the S3 library test, which turns
  // them into plain line feeds.
  std::vector<std::string> Texts(const std::string &Channel) const {
    std::vector<std::string> Out;
    for (const auto &E : Log().Of(EventKind::DebugText)) {
      if (E.Text == Channel) {
        Out.emplace_back(E.Bytes.begin(), E.Bytes.end());
      }
    }
    return Out;
  }
  // Notes are matched by substring, so a case only needs a distinctive part of the runner's
  // summary line.
  bool Noted(const std::string &Part) const {
    for (const auto &E : Log().Of(EventKind::Note)) {
      if (E.Text.find(Part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

BoardRun Boot(const sim::BoardDescription &D) {
  BoardRun Out;
  Out.R = std::make_unique<sim::Runner>(D);
  Out.Boots = Out.R->Run();
  return Out;
}

BoardRun BootFile(const char *Name) { return Boot(sim::LoadBoardDescription(BoardPath(Name))); }

TEST(S3BoardFiles, DebugOutputBoardRunsTheFiveStartupStepsAndShowsEveryChannel) {
  BoardRun Out = BootFile("debug-output.json");
  ASSERT_EQ(Out.Boots.size(), 1u);
  EXPECT_EQ(Out.Boots[0].How, sim::BootRecord::End::Completed);
  EXPECT_EQ(Out.Boots[0].EntryStatus, EFI_SUCCESS);

  // Start-up order: heap buffer list, debug channels (the trap is armed),
  // S3 library (record published, events made), then the driver entry.
  const auto &All = Out.Log().All();
  // An event that is not found yields All.size(). Hooks is asserted to be found, so with the
  // strict chain of comparisons below, any earlier event that is missing makes a comparison fail.
  auto IndexOf = [&](auto Match) {
    for (size_t Index = 0; Index < All.size(); Index++) {
      if (Match(All[Index])) {
        return Index;
      }
    }
    return All.size();
  };
  size_t List = IndexOf([](const sim::Event &E) {
    return E.Kind == EventKind::ProtocolInstalled && E.Text == "HeapBufferListProtocol";
  });
  // A DebugRegWrite with A 2 marks the trap being armed, and a write to token 580 marks the record
  // being published.
  size_t Armed = IndexOf([](const sim::Event &E) { return E.Kind == EventKind::DebugRegWrite && E.A == 2; });
  size_t Record = IndexOf([](const sim::Event &E) { return E.Kind == EventKind::TokenWrite && E.A == 580; });
  size_t CloseEvent = IndexOf([](const sim::Event &E) {
    return E.Kind == EventKind::EventCreated && E.Text.rfind("QelS3SaveCloseTableCallBack", 0) == 0;
  });
  size_t Hooks = IndexOf([](const sim::Event &E) {
    return E.Kind == EventKind::ProtocolInstalled && E.Text == "BoardHooksProtocol";
  });
  ASSERT_LT(Hooks, All.size());
  EXPECT_LT(List, Armed);
  EXPECT_LT(Armed, Record);
  EXPECT_LT(Record, CloseEvent);
  EXPECT_LT(CloseEvent, Hooks);

  std::vector<std::string> PostCodes = {"QelS3LibPrivateData allocation\r\n", "QelS3SaveCloseTableCallBack\r\n"};
  EXPECT_EQ(Out.Texts("post code 0x80"), PostCodes);
  // On serial port 0x3F8 each message appears twice, once ending in "\r\r\n" and once in "\r\n".
  std::vector<std::string> Serial = {"QelS3LibPrivateData allocation\r\r\n", "QelS3LibPrivateData allocation\r\n",
                                     "QelS3SaveCloseTableCallBack\r\r\n", "QelS3SaveCloseTableCallBack\r\n"};
  EXPECT_EQ(Out.Texts("serial 0x3F8"), Serial);
  // The 32-byte trap buffer is handed over when the second message arrives.
  EXPECT_EQ(Out.Texts("debug trap"), std::vector<std::string>{"QelS3LibPrivateData allocation\r\n"});
  EXPECT_EQ(Out.Log().Of(EventKind::SmmMessage).size(), 1u);
}

// Each board file is checked for how its boot ended, for the parts of its notes, and for how many
// SMM messages it sent; only s3-no-agent ends as Halted.
TEST(S3BoardFiles, EachS3BoardEndsAsItsSummarySays) {
  const struct {
    const char *File;
    sim::BootRecord::End End;
    std::vector<const char *> Notes;
    size_t SmmMessages;
  } Cases[] = {
      {"s3-close.json",
       sim::BootRecord::End::Completed,
       {": open (Locked 0, Closed 0", ": locked (Locked 1, Closed 0", ": closed (Locked 1, Closed 1",
        "SMM message for S3SaveComm: length 16, request 1"},
       1},
      {"s3-ready-to-lock-early.json", sim::BootRecord::End::Completed, {": locked (Locked 1, Closed 0, Table null)"}, 1},
      {"s3-broken-table.json",
       sim::BootRecord::End::Completed,
       {"debug agent queried with code 0x90677"},
       0},
      {"s3-no-agent.json", sim::BootRecord::End::Halted, {"code 0x90869: no agent"}, 0},
      {"debug-mmio-uart.json", sim::BootRecord::End::Completed, {}, 0},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.File);
    BoardRun Out = BootFile(Case.File);
    ASSERT_EQ(Out.Boots.size(), 1u);
    EXPECT_EQ(Out.Boots[0].How, Case.End);
    for (const char *Note : Case.Notes) {
      EXPECT_TRUE(Out.Noted(Note)) << Note;
    }
    EXPECT_EQ(Out.Log().Of(EventKind::SmmMessage).size(), Case.SmmMessages);
  }
  BoardRun Broken = BootFile("s3-broken-table.json");
  // The broken table's last post-code text is the boundary-check failure, which matches the
  // 0x90677 code the agent was queried with.
  EXPECT_EQ(Broken.Texts("post code 0x80").back(), "QelS3Lib table boundary check fail\r\n");
  BoardRun Mmio = BootFile("debug-mmio-uart.json");
  // The memory-mapped UART gets the "\r\r\n" copy of the first message, while port 0x3F8 gets the
  // "\r\n" copy.
  EXPECT_EQ(Mmio.Texts("serial mmio 0xFEDC9000").front(), "QelS3LibPrivateData allocation\r\r\n");
  EXPECT_EQ(Mmio.Texts("serial 0x3F8").front(), "QelS3LibPrivateData allocation\r\n");
}

TEST(S3BoardFiles, SettingsPatchLastsOneBootAndDefaultsReturn) {
  BoardRun On = Boot(sim::ParseBoardDescription("on.json", R"({"debug": {"settings": {"debugOutputEnabled": 2}},
      "platform": ["signalEndOfDxe"]})"));
  EXPECT_EQ(On.Texts("post code 0x80").size(), 3u);
  BoardRun Off = Boot(sim::ParseBoardDescription("off.json", R"({"platform": ["signalEndOfDxe"]})"));
  // The second runner loads the image afresh, so the patched debug level from the first boot does
  // not carry over.
  EXPECT_TRUE(Off.Log().Of(EventKind::DebugText).empty()) << "the next image load starts from the image's values";
}

TEST(S3BoardFiles, BadDebugAndS3KeysAreReportedWithTheirPath) {
  const struct {
    const char *Json;
    const char *Path;
  } Cases[] = {
      {R"({"debug": {"settings": {"debugOutputEnabled": 256}}})", "$.debug.settings.debugOutputEnabled"},
      {R"({"debug": {"uart": {"thre": "sometimes"}}})", "$.debug.uart.thre"},
      {R"({"debug": {"uart": {"base": "0x2F8"}}})", "$.debug.uart.base"},
      {R"({"debug": {"mmioUart": {"base": "0x3F8"}}})", "$.debug.mmioUart.base"},
      // Memory-mapped registers only in the device range, 0xC0000000 up to the flash.
      {R"({"debug": {"mmioUart": {"base": "0x100003F9"}}})", "$.debug.mmioUart.base"},
      {R"({"debug": {"mmioUart": {"base": "0xBFFFFFFF"}}})", "$.debug.mmioUart.base"},
      {R"({"debug": {"mmioUart": {"base": "0xFFF7FFE1"}}})", "$.debug.mmioUart.base"},
      {R"({"debug": {"settings": {"serialPortBase": "0x100003F9"}}})", "$.debug.settings.serialPortBase"},
      {R"({"debug": {"settings": {"serialPortBase": "0x10000"}}})", "$.debug.settings.serialPortBase"},
      {R"({"debug": {"settings": {"serialPortBase": "0x100000000"}}})", "$.debug.settings.serialPortBase"},
      {R"({"debug": {"debugTrapBuffer": {"capacity": "0x10000"}}})", "$.debug.debugTrapBuffer.capacity"},
      {R"({"debug": {"colour": 1}})", "$.debug.colour"},
      {R"({"s3": {"commBuffer": 1}})", "$.s3.commBuffer"},
      {R"({"platform": [{"action": "writeS3Table", "terminatorOffset": 63}]})", "$.platform[0].terminatorOffset"},
      {R"({"platform": [{"action": "writeS3Table", "size": 8}]})", "$.platform[0].size"},
  };
  // A description that parses is itself a failure; otherwise the thrown DescriptionError must name
  // the exact path of the bad key.
  for (const auto &Case : Cases) {
    try {
      sim::ParseBoardDescription("bad.json", Case.Json);
      ADD_FAILURE() << "accepted: " << Case.Json;
    } catch (const sim::DescriptionError &E) {
      EXPECT_EQ(E.Path, Case.Path) << Case.Json;
    }
  }
  // These are the accepted edges: a memory-mapped base from 0xC0000000 up to 0xFFF7FFE0, and a
  // serial port base of 0xFFFF or 0xC0000000, while 0xBFFFFFFF, 0xFFF7FFE1 and 0x10000 are
  // rejected above.
  for (const char *Json : {R"({"debug": {"mmioUart": {"base": "0xC0000000"}}})",
                           R"({"debug": {"mmioUart": {"base": "0xFFF7FFE0"}}})",
                           R"({"debug": {"settings": {"serialPortBase": "0xFFFF"}}})",
                           R"({"debug": {"settings": {"serialPortBase": "0xC0000000"}}})"}) {
    EXPECT_NO_THROW(sim::ParseBoardDescription("edge.json", Json)) << Json;
  }
}

TEST(S3BoardFiles, TableWriterWithoutARecordWritesNothing) {
  // With the token at 0 and the runtime-data AllocatePool failing, initialisation leaves no
  // record; the agent answer lets the fatal code return, so the boot goes on to the table writer,
  // which finds no record.
  BoardRun Out = Boot(sim::ParseBoardDescription("t.json", R"({"tokens": {"PcdS3PrivateDataPointer": 0},
      "faults": [{"service": "AllocatePool", "poolType": 6, "status": "EFI_OUT_OF_RESOURCES"}],
      "cpu": {"debugAgent": 1}, "platform": ["writeS3Table", "signalEndOfDxe"]})"));
  EXPECT_EQ(Out.Boots[0].How, sim::BootRecord::End::Completed);
  EXPECT_TRUE(Out.Noted("no S3 record in token 580"));
}

} // namespace
