// The S3 save-table library on the virtual board: creation and adoption of
// the record, the lock, the close with its SMM message, and every fatal code
// with what follows it when a debug agent lets the halt return.
#include "support/DxeFixture.h"

#include "PcdTokens.h"
#include "S3Records.h"
#include "dxe/debug/DebugSettings.h"
#include "dxe/s3/QelS3Lib.h"
#include "sim/DebugBoard.h"
#include "sim/S3Board.h"

#include <cstring>
#include <string>
#include <vector>

using sim::EventKind;

namespace {

// Each test starts from the DxeFixture board with the PCD protocol and the debug parts attached,
// so the library can read and publish the record token and its messages reach the trace as
// DebugText events.
class QelS3LibTest : public DxeFixture {
protected:
  void SetUp() override {
    DxeFixture::SetUp();
    InstallPcd();
    sim::DebugPartsOf(B);
    mDebugSettings.DebugOutputEnabled = 2; // messages on the post-code port and the UARTs, no trap
  }

  // The library's messages as the post-code channel framed them, with the
  // engine's line ends turned back into plain line feeds.
  std::vector<std::string> Messages() const {
    std::vector<std::string> Out;
    for (const auto &E : Of(EventKind::DebugText)) {
      // Only frames on the "post code 0x80" channel are kept, so each library message appears once
      // even though the same text also goes out on the UARTs.
      if (E.Text == "post code 0x80") {
        std::string Text(E.Bytes.begin(), E.Bytes.end());
        // A frame "QelS3SaveCloseTableCallBack\r\n" becomes "QelS3SaveCloseTableCallBack\n"; a
        // frame shorter than two bytes, or one without the CRLF ending, is kept unchanged.
        if (Text.size() >= 2 && Text.compare(Text.size() - 2, 2, "\r\n") == 0) {
          Text.replace(Text.size() - 2, 2, "\n");
        }
        Out.push_back(Text);
      }
    }
    return Out;
  }

  EFI_STATUS Initialize() { return QelS3LibInitialize(B.Dxe.ImageHandle, &B.Dxe.SystemTable); }

  QelS3LibPrivateData *TokenRecord() const {
    // The token holds the record's address as an integer; a token value of 0 comes back as
    // nullptr, which the tests use to mean "not published".
    return reinterpret_cast<QelS3LibPrivateData *>((uintptr_t)B.Pcd.Get(PcdS3PrivateDataPointer));
  }

  // Texts of every traced event of one kind, in trace order, so whole sequences can be compared
  // with a vector literal.
  std::vector<std::string> EventTexts(EventKind Kind) const {
    std::vector<std::string> Out;
    for (const auto &E : Of(Kind)) {
      Out.push_back(E.Text);
    }
    return Out;
  }

  // A ready record with a table, as after a successful initialisation and a
  // table writer's work; returns the table.
  uint8_t *PrepareClose(const sim::S3TableLayout &Layout = {}) {
    // An agent answer of 1 lets any fatal code during initialisation return instead of halting the
    // run; the default layout writes a table the close accepts, as the valid-table test shows.
    B.DebugAgentAnswer = 1;
    EXPECT_EQ(Initialize(), EFI_SUCCESS);
    return static_cast<uint8_t *>(sim::WriteS3Table(B, Layout));
  }
  // Signalling the EndOfDxe group runs the close callback that the library registered in that
  // group with CreateEventEx.
  void EndOfDxe() { B.Dxe.SignalGroup(gEfiEndOfDxeEventGroupGuid); }
};

TEST_F(QelS3LibTest, FirstInitialisationCreatesAndPublishesTheRecord) {
  EXPECT_EQ(Initialize(), EFI_SUCCESS);
  QelS3LibPrivateData *Record = TokenRecord();
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(mQelS3LibPrivateData, Record);
  const sim::Allocation *Pool = B.Ram.Find(Record);
  ASSERT_NE(Pool, nullptr);
  // The record is a 16-byte pool of runtime services data, so it stays reachable after boot
  // services end.
  EXPECT_EQ(Pool->Size, 16u);
  EXPECT_EQ(Pool->Type, (uint32_t)EfiRuntimeServicesData);
  EXPECT_EQ(Record->Locked, 0);
  EXPECT_EQ(Record->Closed, 0);
  EXPECT_EQ(Record->Table, nullptr);
  // Creation order matters: the lock event comes first, which is why the ready-to-lock test
  // matches the closed event against the first EventCreated entry.
  std::vector<std::string> Created = {"QelS3SaveBootScriptLockCallBack",
                                      "QelS3SaveCloseTableCallBack in group EndOfDxe"};
  EXPECT_EQ(EventTexts(EventKind::EventCreated), Created);
  // The initial signal ran the lock callback, which found no protocol yet.
  EXPECT_EQ(EventTexts(EventKind::NotifyRun), std::vector<std::string>{"QelS3SaveBootScriptLockCallBack"});
  // The lock event stays open until a lock actually happens.
  EXPECT_TRUE(Of(EventKind::EventClosed).empty());
  EXPECT_EQ(Messages(), std::vector<std::string>{"QelS3LibPrivateData allocation\n"});
  // Both values are derived from MSR 0xC0010058 as the board holds it by default; the adoption
  // test shows that this MSR is read even when no record is created.
  EXPECT_EQ(mQelS3PciExpressBase, 0xE0000000u);
  EXPECT_EQ(mQelS3PciExpressSize, 0x10000000u);
}

TEST_F(QelS3LibTest, LaterReadyToLockLocksOnceAndClosesTheEvent) {
  ASSERT_EQ(Initialize(), EFI_SUCCESS);
  sim::InstallSmmReadyToLockNow(B);
  EXPECT_EQ(mQelS3LibPrivateData->Locked, 1);
  ASSERT_EQ(Of(EventKind::EventClosed).size(), 1u);
  // The handle of the closed event equals that of the first created event, the lock event, so the
  // lock callback closes only its own event.
  EXPECT_EQ(Of(EventKind::EventClosed)[0].A, Of(EventKind::EventCreated)[0].A);
  mQelS3LibPrivateData->Locked = 7; // a second installation must not run the callback again
  sim::InstallSmmReadyToLockNow(B);
  // Locked keeps the 7 written above, which proves the closed event was not notified a second
  // time.
  EXPECT_EQ(mQelS3LibPrivateData->Locked, 7);
}

// The ready-to-lock protocol already installed: the callback runs from the
// initial signal, before the initialisation has finished, and still locks
// the new record.
TEST_F(QelS3LibTest, ReadyToLockBeforeStartLocksAtTheInitialSignal) {
  sim::InstallSmmReadyToLockNow(B);
  ASSERT_EQ(Initialize(), EFI_SUCCESS);
  EXPECT_EQ(TokenRecord()->Locked, 1);
  EXPECT_EQ(Of(EventKind::EventClosed).size(), 1u);
  // Once initialisation returns, the pointer the library keeps while setting up is null again,
  // even though the callback used the new record before Initialize finished.
  EXPECT_EQ(mQelS3LibRecordInSetUp, nullptr);
}

TEST_F(QelS3LibTest, AdoptsTheRecordOfAnEarlierModule) {
  QelS3LibPrivateData Existing{};
  // The record lives on the test's stack and is valid only for this test; a nonzero token makes
  // the library take it over instead of allocating.
  B.Pcd.Preset(PcdS3PrivateDataPointer, (uint64_t)(uintptr_t)&Existing);
  EXPECT_EQ(Initialize(), EFI_SUCCESS);
  EXPECT_EQ(mQelS3LibPrivateData, &Existing);
  EXPECT_TRUE(Of(EventKind::PoolAllocated).empty());
  EXPECT_TRUE(Of(EventKind::EventCreated).empty());
  EXPECT_TRUE(Of(EventKind::TokenWrite).empty());
  EXPECT_TRUE(Messages().empty());
  auto Msr = Of(EventKind::MsrRead);
  // Adoption still reads the MMIO configuration MSR once, but it makes no pool, event, token write
  // or message.
  ASSERT_EQ(Msr.size(), 1u) << "the MMIO configuration MSR is still tested";
  EXPECT_EQ(Msr[0].A, 0xC0010058u);
}

// One initialisation failure: the fault injected into a boot service, the MSR value, the single
// fatal code expected, and the status, messages and record state that follow once the agent lets
// the halt return.
struct InitFailure {
  const char *Name;
  sim::Fault Fault;
  uint64_t Msr;
  uint32_t Code;
  EFI_STATUS Result;
  std::vector<std::string> Messages;
  bool RecordPublished; // token 580 written
  bool RecordInUse;     // mQelS3LibPrivateData set
};

TEST_F(QelS3LibTest, EachInitialisationFailureReportsItsCodeThenDoesWhatFollows) {
  // The cases show the outcomes. With MSR 0xE0000020 the code 0x90869 is reported and
  // initialisation still succeeds. A failed lock or close event publishes the record but leaves
  // none in use and returns EFI_UNSUPPORTED. A warning status from CreateEventEx reports 0x90915
  // but still counts as success.
  const InitFailure Cases[] = {
      {"MSR disabled", {}, 0xE0000020, 0x90869, EFI_SUCCESS, {"QelS3LibPrivateData allocation\n"}, true, true},
      {"allocation",
       {"AllocatePool", {}, (uint32_t)EfiRuntimeServicesData, 0, EFI_OUT_OF_RESOURCES},
       0xE0000021,
       0x90875,
       EFI_OUT_OF_RESOURCES,
       {"QelS3LibPrivateData allocation\n", "QelS3LibPrivateData allocate fail\n"},
       false,
       false},
      {"lock event",
       {"CreateEvent", {}, {}, 0, EFI_OUT_OF_RESOURCES},
       0xE0000021,
       0x90898,
       EFI_UNSUPPORTED,
       {"QelS3LibPrivateData allocation\n", "QelS3SaveLib create BootScriptLock Event fail\n"},
       true,
       false},
      {"close event error",
       {"CreateEventEx", gEfiEndOfDxeEventGroupGuid, {}, 0, EFI_OUT_OF_RESOURCES},
       0xE0000021,
       0x90915,
       EFI_UNSUPPORTED,
       {"QelS3LibPrivateData allocation\n", "QelS3SaveLib create CloseTable Event fail\n"},
       true,
       false},
      {"close event warning",
       {"CreateEventEx", gEfiEndOfDxeEventGroupGuid, {}, 0, EFI_WARN_UNKNOWN_GLYPH},
       0xE0000021,
       0x90915,
       EFI_SUCCESS,
       {"QelS3LibPrivateData allocation\n"},
       true,
       true},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // All cases share one board, so the trace, the driver's globals, gBS and gST, the debug level,
    // the token and the fault list are reset before each case; otherwise a record published by an
    // earlier case would be adopted.
    B.Log.Clear();
    sim::ResetDxeDriverState();
    gBS = &B.Dxe.BootServices;
    gST = &B.Dxe.SystemTable;
    mDebugSettings.DebugOutputEnabled = 2;
    B.Pcd.Preset(PcdS3PrivateDataPointer, 0);
    B.Msrs[0xC0010058] = Case.Msr;
    B.Dxe.Faults.clear();
    if (!Case.Fault.Service.empty()) {
      B.Dxe.Faults.push_back(Case.Fault);
    }
    B.DebugAgentAnswer = 1;
    EXPECT_EQ(Initialize(), Case.Result);
    // Exactly one fatal code per case: no failure path reports twice or goes silent.
    EXPECT_EQ(FatalCodes(), std::vector<uint32_t>{Case.Code});
    EXPECT_EQ(Messages(), Case.Messages);
    EXPECT_EQ(B.Pcd.Get(PcdS3PrivateDataPointer) != 0, Case.RecordPublished);
    EXPECT_EQ(mQelS3LibPrivateData != nullptr, Case.RecordInUse);
    if (Case.RecordInUse) {
      EXPECT_EQ(mQelS3LibPrivateData, TokenRecord());
    }
  }
}

TEST_F(QelS3LibTest, FatalWithoutAnAgentEndsTheRunAsHalted) {
  B.Msrs[0xC0010058] = 0;
  // Without an agent answer, MSR value 0 gives the same code as the disabled-MSR case, and the
  // board stops the run with reason Halt instead of returning.
  EXPECT_TRUE(Stops([&] { Initialize(); }, sim::BoardStop::Reason::Halt));
  ASSERT_TRUE(B.Halted.has_value());
  EXPECT_EQ(B.Halted->Code, 0x90869u);
}

// After an initialisation that failed at the CloseTable event the lock event
// stays registered while no record is in use: a later ready-to-lock must not
// write through a null record. The callback does nothing and keeps its event.
TEST_F(QelS3LibTest, LockCallbackWithNoRecordInUseDoesNothing) {
  B.DebugAgentAnswer = 1;
  B.Dxe.Faults.push_back({"CreateEventEx", gEfiEndOfDxeEventGroupGuid, {}, 0, EFI_OUT_OF_RESOURCES});
  ASSERT_EQ(Initialize(), EFI_UNSUPPORTED);
  ASSERT_EQ(mQelS3LibPrivateData, nullptr);
  sim::InstallSmmReadyToLockNow(B);
  // There are two notifications: the initial signal made during initialisation, and this
  // installation.
  EXPECT_EQ(EventTexts(EventKind::NotifyRun).size(), 2u);
  EXPECT_TRUE(Of(EventKind::EventClosed).empty());
  // The record published in the token is left untouched by the callback.
  EXPECT_EQ(TokenRecord()->Locked, 0);
}

TEST_F(QelS3LibTest, CloseWithoutTableOnlySaysSo) {
  ASSERT_EQ(Initialize(), EFI_SUCCESS);
  B.Log.Clear();
  EndOfDxe();
  std::vector<std::string> Expected = {"QelS3SaveCloseTableCallBack\n", "mQelS3LibPrivateData is NULL\n"};
  EXPECT_EQ(Messages(), Expected);
  // With no table, the close stops right after its message: it reads no token, locates no protocol
  // and sends no SMM message, but it still closes its event.
  EXPECT_TRUE(Of(EventKind::TokenRead).empty());
  EXPECT_TRUE(Of(EventKind::ProtocolLocated).empty());
  EXPECT_TRUE(Of(EventKind::SmmMessage).empty());
  EXPECT_EQ(Of(EventKind::EventClosed).size(), 1u);
  EndOfDxe(); // the event is closed: the callback never runs again
  // The count stays at the two messages from the first signal.
  EXPECT_EQ(Messages().size(), 2u);
}

TEST_F(QelS3LibTest, ValidTableIsTerminatedHandedToSmmAndFreed) {
  // Both the communication buffer and the SMM communication protocol must be in place before the
  // close runs, or it fails with 0x90821 or 0x90835 as in the close-failure cases.
  sim::ProvideCommBuffer(B);
  sim::InstallSmmCommunication(B);
  uint8_t *Table = PrepareClose();
  ASSERT_NE(Table, nullptr);
  QelS3LibPrivateData *Record = mQelS3LibPrivateData;
  // The writer vouches for two bytes at the terminator's offset only: the
  // bytes around them belong to the table's entries.
  std::memset(Table + 52, 0x5A, 4);
  std::memset(Table + 58, 0x5A, 6);
  EndOfDxe();
  EXPECT_EQ(FatalCodes(), std::vector<uint32_t>{});
  // Offsets 52–55 and 58–63 keep the 0x5A filler; only 56–57 become the 0xFF 0xFF terminator.
  const uint8_t Around[] = {0x5A, 0x5A, 0x5A, 0x5A, 0xFF, 0xFF, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
  EXPECT_EQ(std::vector<uint8_t>(Table + 52, Table + 64), std::vector<uint8_t>(Around, Around + sizeof Around))
      << "the close writes the 2-byte terminator at +56 and nothing else";
  auto Smm = Of(EventKind::SmmMessage);
  ASSERT_EQ(Smm.size(), 1u);
  EXPECT_EQ(Smm[0].Value, 40u) << "Communicate gets a size of 40";
  ASSERT_EQ(Smm[0].Bytes.size(), 40u);
  S3SaveCommMessage Message;
  std::memcpy(&Message, Smm[0].Bytes.data(), 40);
  EXPECT_TRUE(GuidEqual(Message.HeaderGuid, gS3SaveCommGuid));
  // The buffer passed to Communicate is 40 bytes, while the message length field inside it is 16.
  EXPECT_EQ(Message.MessageLength, 16u);
  EXPECT_EQ(Message.RequestCode, 1u);
  EXPECT_EQ(Message.Reserved, 0u);
  EXPECT_EQ(Message.PrivateData, (uint64_t)(uintptr_t)Record);
  // The bytes sent are identical to those at the PcdS3CommBuffer address, so the message is built
  // in that buffer.
  EXPECT_EQ(std::memcmp(Smm[0].Bytes.data(), (const void *)(uintptr_t)B.Pcd.Get(PcdS3CommBuffer), 40), 0);
  EXPECT_EQ(Record->Closed, 1);
  // Only the table is freed: Record->Closed was read above after the close, so the record itself
  // stays allocated.
  auto Freed = Of(EventKind::PoolFreed);
  ASSERT_EQ(Freed.size(), 1u);
  EXPECT_EQ(Freed[0].A, (uint64_t)(uintptr_t)Table);
  EXPECT_EQ(Messages(), std::vector<std::string>({"QelS3LibPrivateData allocation\n", "QelS3SaveCloseTableCallBack\n"}));
}

// Terminated tells whether the 2-byte value at the layout's terminator offset reads 0xFFFF after
// the close.
struct CloseFailure {
  const char *Name;
  sim::S3TableLayout Table;
  bool CommBuffer;
  bool SmmCommunication;
  std::optional<sim::Fault> Fault;
  uint32_t Code;
  std::string Message; // after "QelS3SaveCloseTableCallBack\n"; empty for none
  bool Terminated;
};

TEST_F(QelS3LibTest, EachCloseFailureAbandonsTheCloseAndKeepsTheTable) {
  sim::S3TableLayout BadSignature;
  BadSignature.Signature = 0x54335352;
  sim::S3TableLayout BadMarker;
  BadMarker.EndMarker = 0x01558845;
  // The signature and end-marker failures abandon the close before the terminator is written. The
  // missing buffer, missing protocol and failing locate cases fail after it, so their table is
  // already terminated. None of them sends, frees or marks the record closed.
  const CloseFailure Cases[] = {
      {"signature", BadSignature, true, true, {}, 0x90672, "QelS3Lib table Signature check fail\n", false},
      {"end marker", BadMarker, true, true, {}, 0x90677, "QelS3Lib table boundary check fail\n", false},
      {"no buffer", {}, false, true, {}, 0x90821, "", true},
      {"no protocol", {}, true, false, {}, 0x90835, "QelS3SaveLib locate SmmCommunicationProtocol fail \n", true},
      {"locate fails",
       {},
       true,
       true,
       sim::Fault{"LocateProtocol", gEfiSmmCommunicationProtocolGuid, {}, 0, EFI_DEVICE_ERROR},
       0x90835,
       "QelS3SaveLib locate SmmCommunicationProtocol fail \n",
       true},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Each case gets a new board, so an event already closed or a record left over from the
    // previous case cannot affect it; gBS, gST and the PCD protocol are pointed at it by hand, as
    // the fixture does for B.
    sim::Board Fresh;
    sim::AttachedBoard Use(Fresh);
    sim::ResetDxeDriverState();
    gBS = &Fresh.Dxe.BootServices;
    gST = &Fresh.Dxe.SystemTable;
    Fresh.Dxe.Install(gPcdProtocolGuid, &Fresh.Pcd.Protocol);
    sim::DebugPartsOf(Fresh);
    mDebugSettings.DebugOutputEnabled = 2;
    Fresh.DebugAgentAnswer = 1;
    if (Case.CommBuffer) {
      sim::ProvideCommBuffer(Fresh);
    }
    if (Case.SmmCommunication) {
      sim::InstallSmmCommunication(Fresh);
    }
    if (Case.Fault) {
      Fresh.Dxe.Faults.push_back(*Case.Fault);
    }
    ASSERT_EQ(QelS3LibInitialize(Fresh.Dxe.ImageHandle, &Fresh.Dxe.SystemTable), EFI_SUCCESS);
    auto *Table = static_cast<uint8_t *>(sim::WriteS3Table(Fresh, Case.Table));
    Fresh.Log.Clear();
    Fresh.Dxe.SignalGroup(gEfiEndOfDxeEventGroupGuid);

    std::vector<uint32_t> Codes;
    std::vector<std::string> Texts;
    const auto &All = Fresh.Log.All();
    // A fatal code shows up as a write of 0xDEAD to post-code port 0xE0, followed by an event
    // whose Value is the code; the bound Index + 1 < size keeps the following event in range.
    for (size_t Index = 0; Index + 1 < All.size(); Index++) {
      if (All[Index].Kind == EventKind::PostCode && All[Index].A == 0xE0 && All[Index].Value == 0xDEAD) {
        Codes.push_back((uint32_t)All[Index + 1].Value);
      }
    }
    for (const auto &E : Fresh.Log.Of(EventKind::DebugText)) {
      if (E.Text == "post code 0x80") {
        std::string Text(E.Bytes.begin(), E.Bytes.end());
        // The last two bytes, the CRLF each frame carries here, are dropped and replaced with a
        // plain line feed.
        Texts.push_back(Text.substr(0, Text.size() - 2) + "\n");
      }
    }
    EXPECT_EQ(Codes, std::vector<uint32_t>{Case.Code});
    std::vector<std::string> Expected = {"QelS3SaveCloseTableCallBack\n"};
    if (!Case.Message.empty()) {
      Expected.push_back(Case.Message);
    }
    EXPECT_EQ(Texts, Expected);
    uint16_t Terminator;
    // The terminator is copied out with memcpy because its offset in the table need not be 2-byte
    // aligned.
    std::memcpy(&Terminator, Table + Case.Table.TerminatorOffset, 2);
    EXPECT_EQ(Terminator == 0xFFFF, Case.Terminated);
    EXPECT_TRUE(Fresh.Log.Of(EventKind::SmmMessage).empty());
    EXPECT_TRUE(Fresh.Log.Of(EventKind::PoolFreed).empty());
    EXPECT_EQ(mQelS3LibPrivateData->Closed, 0);
    EXPECT_NE(Fresh.Ram.Find(Table), nullptr);
  }
}

TEST_F(QelS3LibTest, CheckTableReportsSevenForABrokenTable) {
  sim::S3TableLayout Layout;
  Layout.Signature = 0;
  PrepareClose(Layout);
  // A table whose signature is 0 gives 7; writing the signature 0x54335351, which the default
  // layout uses, makes the same table check as 0.
  EXPECT_EQ(QelS3LibCheckTable(), 7u);
  mQelS3LibPrivateData->Table->Signature = 0x54335351;
  EXPECT_EQ(QelS3LibCheckTable(), 0u);
}

} // namespace
