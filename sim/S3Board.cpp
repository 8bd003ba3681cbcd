// The S3 parts of the virtual board.
#include "sim/S3Board.h"
#include "HexText.h"

#include "BoardGuids.h"
#include "PcdTokens.h"
#include "S3Records.h"

#include <cstdio>
#include <cstring>

namespace sim {

using nlohmann::json;

namespace {

// The number of bytes ProvideCommBuffer takes from board RAM.
constexpr uint64_t kCommBufferSize = 64;
// The largest message copied into a trace event.
constexpr uint64_t kMaxRecordedMessage = 4096;

// Stands in for the protocol's Communicate. It records one SmmMessage event per call, with Value
// set to the size, and copies the bytes only when the whole buffer lies in board RAM. It then
// returns the board's configured status.
EFI_STATUS EFIAPI SimCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize) {
  Board &B = Board::Current();
  S3Parts &Parts = S3PartsOf(B);
  if (CommBuffer == nullptr || CommSize == nullptr) {
    B.Note("SMM communicate called without a buffer or size");
    return EFI_INVALID_PARAMETER;
  }
  uint64_t Size = *CommSize;
  Event E{EventKind::SmmMessage};
  E.Value = Size;
  uint64_t Address = (uint64_t)(uintptr_t)CommBuffer;
  // A zero size still checks one byte, so the buffer's start must be in board RAM. A size of 5000
  // exceeds the limit and is noted rather than read.
  if (Size <= kMaxRecordedMessage && B.Ram.Contains(Address, Size == 0 ? 1 : Size)) {
    const uint8_t *Bytes = static_cast<const uint8_t *>(CommBuffer);
    E.Bytes.assign(Bytes, Bytes + Size);
  } else {
    B.Note("SMM communicate: " + std::to_string(Size) + " bytes at " + text::Hex(Address) +
           " (outside board RAM, not read)");
  }
  // Messages gets an entry on every call, empty when the bytes were not read, so its entries line
  // up one-to-one with calls.
  Parts.Messages.push_back(E.Bytes);
  B.Record(E);
  // The header is decoded only when enough bytes were copied to hold a whole S3SaveCommMessage.
  if (E.Bytes.size() >= sizeof(S3SaveCommMessage)) {
    S3SaveCommMessage Message;
    std::memcpy(&Message, E.Bytes.data(), sizeof Message);
    B.Note("SMM message for " + DxeServices::GuidName(Message.HeaderGuid) + ": length " +
           std::to_string(Message.MessageLength) + ", request " + std::to_string(Message.RequestCode) +
           ", record " + text::Hex(Message.PrivateData));
  }
  // ApplyS3Description sets this from the S3 section, whose default is EFI_SUCCESS.
  return Parts.CommunicateStatus;
}

// Returns null when the token is zero or the record would not fit in board RAM, so callers only
// dereference board memory.
QelS3LibPrivateData *RecordOf(Board &B) {
  uint64_t Address = B.Pcd.Get(PcdS3PrivateDataPointer);
  if (Address == 0 || !B.Ram.Contains(Address, sizeof(QelS3LibPrivateData))) {
    return nullptr;
  }
  return reinterpret_cast<QelS3LibPrivateData *>((uintptr_t)Address);
}
} // namespace

// Points the interface's Communicate at SimCommunicate, so the firmware's calls reach this board.
S3Parts::S3Parts() { SmmCommunication.Communicate = SimCommunicate; }

// Created on first use; B.Keep is handed the four fields once, when the parts are created.
S3Parts &S3PartsOf(Board &B) {
  if (!B.S3) {
    B.S3 = std::make_shared<S3Parts>();
    S3Parts &P = *B.S3;
    B.Keep(P.CommunicateStatus, P.Messages, P.ReadyToLockInterface, P.LastRecordState);
  }
  return *B.S3;
}

// The interface passes through the firmware way's Offer, and the value Offer returns is what gets
// installed.
void InstallSmmCommunication(Board &B) {
  void *Interface = &S3PartsOf(B).SmmCommunication;
  B.Dxe.Install(gEfiSmmCommunicationProtocolGuid,
                (void *)(uintptr_t)B.Firmware->Offer(BoardInterface::SmmCommunicationProtocol, Interface));
}

void InstallSmmReadyToLockNow(Board &B) {
  B.Dxe.Install(gEfiDxeSmmReadyToLockProtocolGuid, &S3PartsOf(B).ReadyToLockInterface);
}

// Each call allocates a new buffer and overwrites PcdS3CommBuffer with its address.
void *ProvideCommBuffer(Board &B) {
  void *Buffer = B.Ram.Allocate(kCommBufferSize);
  B.Pcd.Preset(PcdS3CommBuffer, (uint64_t)(uintptr_t)Buffer);
  return Buffer;
}

// Writes only the header and the end marker into a new pool block, then links the block into the
// S3 record. It needs the record to exist first, either from the firmware or from
// recordBeforeStart.
void *WriteS3Table(Board &B, const S3TableLayout &Layout) {
  QelS3LibPrivateData *Record = RecordOf(B);
  if (Record == nullptr) {
    B.Note("S3 table writer: no S3 record in token 580, nothing written");
    return nullptr;
  }
  // From the DXE pool, as the driver that writes the table would get it.
  uint8_t *Table = static_cast<uint8_t *>(B.Ram.AllocateDxePool(Layout.Size, EfiBootServicesData));
  if (Table == nullptr) {
    B.Note("S3 table writer: out of board memory");
    return nullptr;
  }
  // Recorded like the firmware's own pool allocations, so the table appears in the trace.
  B.Record(Event{EventKind::PoolAllocated, 0, (uint64_t)(uintptr_t)Table, Layout.Size, EfiBootServicesData});
  S3SaveTableHeader Header{};
  Header.Signature = Layout.Signature;
  Header.EndMarkerOffset = Layout.EndMarkerOffset;
  Header.TerminatorOffset = Layout.TerminatorOffset;
  std::memcpy(Table, &Header, sizeof Header);
  // ReadTableLayout keeps this offset at most Size - 4. For a 64-byte table, the marker can start
  // at offset 60 at the latest.
  std::memcpy(Table + Layout.EndMarkerOffset, &Layout.EndMarker, sizeof Layout.EndMarker);
  Record->Table = reinterpret_cast<S3SaveTableHeader *>(Table);
  char Text[160];
  std::snprintf(Text, sizeof Text,
                "S3 table writer: %llu-byte table at %s, signature 0x%08X, end marker 0x%08X at +%llu, "
                "terminator at +%llu",
                (unsigned long long)Layout.Size, text::Hex((uint64_t)(uintptr_t)Table).c_str(), Layout.Signature,
                Layout.EndMarker, (unsigned long long)Layout.EndMarkerOffset, (unsigned long long)Layout.TerminatorOffset);
  B.Note(Text);
  return Table;
}

// Runner calls this after the image entry and after every platform step. It notes the record only
// when its text has changed since the last note.
void NoteS3Record(Board &B) {
  QelS3LibPrivateData *Record = RecordOf(B);
  if (Record == nullptr) {
    return;
  }
  // Closed takes precedence over Locked when the state is named.
  std::string State = Record->Closed ? "closed" : Record->Locked ? "locked" : "open";
  std::string Text = "S3 record at " + text::Hex(B.Pcd.Get(PcdS3PrivateDataPointer)) + ": " + State +
                     " (Locked " + std::to_string(Record->Locked) + ", Closed " + std::to_string(Record->Closed) +
                     ", Table " + (Record->Table == nullptr ? "null" : text::Hex((uint64_t)(uintptr_t)Record->Table)) +
                     ")";
  S3Parts &Parts = S3PartsOf(B);
  if (Text != Parts.LastRecordState) {
    Parts.LastRecordState = Text;
    B.Note(Text);
  }
}

// ---- Board file --------------------------------------------------------------------

namespace {
// The defaults are what a board without an "s3" key gets, including the SMM Communication
// protocol.
struct S3Section {
  bool CommBuffer = false;
  bool SmmCommunication = true;
  bool ReadyToLockBeforeStart = false;
  bool RecordBeforeStart = false;
  EFI_STATUS CommunicateStatus = EFI_SUCCESS;
};

// Keys that are absent keep the defaults above.
S3Section ReadS3Section(const JsonReader &R, const json &Node, const std::string &Path) {
  R.Object(Node, Path, {"commBuffer", "smmCommunication", "readyToLockBeforeStart", "recordBeforeStart"});
  S3Section S;
  if (Node.contains("commBuffer")) {
    S.CommBuffer = R.Boolean(Node["commBuffer"], Path + ".commBuffer");
  }
  if (Node.contains("smmCommunication")) {
    S.SmmCommunication = R.Boolean(Node["smmCommunication"], Path + ".smmCommunication");
  }
  if (Node.contains("readyToLockBeforeStart")) {
    S.ReadyToLockBeforeStart = R.Boolean(Node["readyToLockBeforeStart"], Path + ".readyToLockBeforeStart");
  }
  if (Node.contains("recordBeforeStart")) {
    S.RecordBeforeStart = R.Boolean(Node["recordBeforeStart"], Path + ".recordBeforeStart");
  }
  return S;
}

S3TableLayout ReadTableLayout(const JsonReader &R, const json &Arguments, const std::string &Path) {
  R.Object(Arguments, Path, {"valid", "signature", "endMarker", "endMarkerOffset", "terminatorOffset", "size"});
  S3TableLayout Layout;
  // "valid" counts as true when absent.
  bool Valid = !Arguments.contains("valid") || R.Boolean(Arguments["valid"], Path + ".valid");
  if (!Valid) {
    Layout.Signature = 0x54535142; // "BQST": not a table
  }
  if (Arguments.contains("signature")) {
    // Read after "valid", so an explicit signature overrides the invalid one.
    Layout.Signature = (uint32_t)R.Unsigned(Arguments["signature"], Path + ".signature", 0xFFFFFFFF);
  }
  if (Arguments.contains("endMarker")) {
    Layout.EndMarker = (uint32_t)R.Unsigned(Arguments["endMarker"], Path + ".endMarker", 0xFFFFFFFF);
  }
  if (Arguments.contains("size")) {
    // At most 1 MiB (1048576 bytes).
    Layout.Size = R.Unsigned(Arguments["size"], Path + ".size", 1u << 20);
  }
  if (Arguments.contains("endMarkerOffset")) {
    Layout.EndMarkerOffset = R.Unsigned(Arguments["endMarkerOffset"], Path + ".endMarkerOffset");
  }
  if (Arguments.contains("terminatorOffset")) {
    Layout.TerminatorOffset = R.Unsigned(Arguments["terminatorOffset"], Path + ".terminatorOffset");
  }
  // For example, Size 64 allows EndMarkerOffset up to 60 and TerminatorOffset up to 62.
  if (Layout.Size < sizeof(S3SaveTableHeader)) {
    R.Fail(Path + ".size", "a table of at least 48 bytes (the header)");
  }
  // The firmware reads and writes at these offsets: keep them in the table.
  if (Layout.EndMarkerOffset > Layout.Size - 4) {
    R.Fail(Path + ".endMarkerOffset", "an offset with 4 bytes of room inside the table");
  }
  if (Layout.TerminatorOffset > Layout.Size - 2) {
    R.Fail(Path + ".terminatorOffset", "an offset with 2 bytes of room inside the table");
  }
  return Layout;
}
} // namespace

// The section is read here only to check it; ApplyS3Description reads it again from D.Document.
void ParseS3Section(const JsonReader &R, const json &Node, const std::string &Path, BoardDescription &D) {
  ReadS3Section(R, Node, Path);
}

// The steps run in this order: comm buffer, SMM Communication, ready-to-lock, then the S3 record.
void ApplyS3Description(const BoardDescription &D, Board &B) {
  // Without an "s3" key the board has the section's defaults (the SMM
  // Communication protocol among them), as with an empty one.
  S3Section S = D.Document.contains("s3") ? ReadS3Section(JsonReader("(applied)"), D.Document["s3"], "$.s3")
                                          : S3Section{};
  S3Parts &Parts = S3PartsOf(B);
  Parts.CommunicateStatus = S.CommunicateStatus;
  if (S.CommBuffer) {
    ProvideCommBuffer(B);
  }
  if (S.SmmCommunication) {
    InstallSmmCommunication(B);
  }
  if (S.ReadyToLockBeforeStart) {
    InstallSmmReadyToLockNow(B);
  }
  if (S.RecordBeforeStart) {
    // An earlier module of the same library made the record and published it.
    auto *Record = static_cast<QelS3LibPrivateData *>(B.Ram.Allocate(sizeof(QelS3LibPrivateData)));
    // Zeroed so that Locked, Closed and Table all start clear, and NoteS3Record first reports the
    // record as "open".
    std::memset(Record, 0, sizeof *Record);
    // Publishing the address in the token is what lets RecordOf and the firmware find the record.
    B.Pcd.Preset(PcdS3PrivateDataPointer, (uint64_t)(uintptr_t)Record);
    B.Note("an earlier module made the S3 record at " + text::Hex((uint64_t)(uintptr_t)Record));
  }
}

// Checks the layout at load time; the layout itself is dropped.
void ValidateWriteS3Table(const JsonReader &R, const json &Arguments, const std::string &Path) {
  ReadTableLayout(R, Arguments, Path);
}

// Reads the layout again at run time. A table is written only if an S3 record exists by then.
void WriteS3TableAction(Board &B, const json &Arguments) {
  WriteS3Table(B, ReadTableLayout(JsonReader("(applied)"), Arguments, "$"));
}

void InstallSmmCommunicationAction(Board &B, const json &) { InstallSmmCommunication(B); }

} // namespace sim
