// The S3 parts of the virtual board: the SMM Communication protocol (which
// records each message), the DXE SMM ready-to-lock protocol installed before
// start-up, the buffer of token 581, a writer that places a valid or broken
// save table, and trace notes of the S3 record's life. Board files describe
// them under the "s3" key and with the platform actions "writeS3Table" and
// "installSmmCommunication".
#pragma once

#include "sim/Board.h"
#include "sim/Description.h"
#include "uefi/Smm.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class S3Parts {
public:
  S3Parts();

  EFI_SMM_COMMUNICATION_PROTOCOL SmmCommunication;
  EFI_STATUS CommunicateStatus = EFI_SUCCESS;
  std::vector<std::vector<uint8_t>> Messages; // every message passed to SMM
  uint64_t ReadyToLockInterface = 0;
  std::string LastRecordState; // the record's state as last noted in the trace
};

S3Parts &S3PartsOf(Board &B);

void InstallSmmCommunication(Board &B);
void InstallSmmReadyToLockNow(Board &B);
// Allocates a buffer in board RAM for the SMM message and puts its address in
// token 581.
void *ProvideCommBuffer(Board &B);

// What a table writer places: by default a valid 64-byte table.
struct S3TableLayout {
  uint32_t Signature = 0x54335351;
  uint32_t EndMarker = 0x01558844;
  uint64_t EndMarkerOffset = 48;
  uint64_t TerminatorOffset = 56;
  uint64_t Size = 64;
};
// Allocates the table from the board's pool, fills its header and end marker
// and stores it in the record named by token 580. Returns the table, or
// nullptr when there is no record.
void *WriteS3Table(Board &B, const S3TableLayout &Layout);

// Adds a note to the trace when the S3 record has changed since the last note.
void NoteS3Record(Board &B);

// The "s3" section of a board file and the S3 platform actions.
void ParseS3Section(const JsonReader &R, const nlohmann::json &Node, const std::string &Path, BoardDescription &D);
void ApplyS3Description(const BoardDescription &D, Board &B);
void ValidateWriteS3Table(const JsonReader &R, const nlohmann::json &Arguments, const std::string &Path);
void WriteS3TableAction(Board &B, const nlohmann::json &Arguments);
void InstallSmmCommunicationAction(Board &B, const nlohmann::json &Arguments);

} // namespace sim
