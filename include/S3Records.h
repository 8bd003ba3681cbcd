// Records of the S3 save-table library that other modules and SMM code share:
// the library's private record (its address travels in PCD token 580 and in
// the SMM message), the header fields of the save table it closes, and the
// 40-byte message that hands the record to SMM.
#pragma once

#include "uefi/Base.h"

constexpr UINT32 kS3SaveTableSignature = 0x54335351; // "QS3T" in memory order
constexpr UINT32 kS3SaveTableEndMarker = 0x01558844;
constexpr UINT16 kS3SaveTableTerminator = 0xFFFF;

// The header fields of a save table that the library reads; the rest of the
// table belongs to its writers.
struct S3SaveTableHeader {
  UINT32 Signature;
  UINT8 Reserved[28];
  UINT64 EndMarkerOffset;  // offset of a UINT32 that must hold kS3SaveTableEndMarker
  UINT64 TerminatorOffset; // where the close writes the UINT16 terminator
};
static_assert(sizeof(S3SaveTableHeader) == 48, "S3SaveTableHeader size");
static_assert(__builtin_offsetof(S3SaveTableHeader, EndMarkerOffset) == 32, "EndMarkerOffset offset");
static_assert(__builtin_offsetof(S3SaveTableHeader, TerminatorOffset) == 40, "TerminatorOffset offset");

// One per boot, in runtime services data; every module that links the
// library adopts the record named by token 580.
struct QelS3LibPrivateData {
  UINT8 Locked; // 1 once the SMM ready-to-lock protocol has been installed
  UINT8 Closed; // 1 once the table has been handed to SMM and freed
  UINT8 Reserved[6];
  S3SaveTableHeader *Table; // null until a table writer sets it
};
#if defined(__x86_64__)
static_assert(sizeof(QelS3LibPrivateData) == 16, "QelS3LibPrivateData size");
static_assert(__builtin_offsetof(QelS3LibPrivateData, Closed) == 1, "Closed offset");
static_assert(__builtin_offsetof(QelS3LibPrivateData, Table) == 8, "Table offset");
#endif

// The message built in the buffer of token 581: an SMM communicate header
// under S3SaveCommGuid followed by 16 data bytes.
constexpr UINT64 kS3SaveCommDataLength = 16;
constexpr UINT32 kS3SaveCommRequestClose = 1;

struct S3SaveCommMessage {
  EFI_GUID HeaderGuid;
  UINT64 MessageLength;
  UINT32 RequestCode;
  UINT32 Reserved;
  UINT64 PrivateData; // address of the QelS3LibPrivateData record
};
static_assert(sizeof(S3SaveCommMessage) == 40, "S3SaveCommMessage size");
static_assert(__builtin_offsetof(S3SaveCommMessage, MessageLength) == 16, "MessageLength offset");
static_assert(__builtin_offsetof(S3SaveCommMessage, RequestCode) == 24, "RequestCode offset");
static_assert(__builtin_offsetof(S3SaveCommMessage, Reserved) == 28, "Reserved offset");
static_assert(__builtin_offsetof(S3SaveCommMessage, PrivateData) == 32, "PrivateData offset");
