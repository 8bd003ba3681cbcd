// The PEI-phase interfaces of the PI standard as the PEI module reaches them:
// the PEI services table, PPI and notify descriptors, and the standard PPIs
// it calls (Read-only Variable2, Stall, SMBus2). Members the module never
// calls are kept as opaque pointer-sized slots so that every member sits at
// its standard offset. Pointer-sized fields are pointers or UINTN, so the same
// records serve the IA-32 image and 64-bit host code.
#pragma once

#include "uefi/Base.h"
#include "uefi/SystemTable.h"

// Forward declarations let the function-pointer typedefs below name the services table and both
// descriptor kinds before their bodies appear, since each refers to the others.
struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

// Both are plain pointers, so each takes one word: 4 bytes in the IA-32 image and 8 on a 64-bit
// host, matching the layouts asserted at the end of the file.
typedef VOID *EFI_PEI_FILE_HANDLE;
typedef VOID *EFI_PEI_UNUSED_SLOT;

// Descriptor flags.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PIC = 0x00000001;
// Flags are bits of one word and are ORed together in a descriptor's Flags field.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
// The union of the two notify kinds, 0x20 | 0x40 = 0x60, so Flags & NOTIFY_TYPES tells a notify
// descriptor from a plain PPI one.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060;
// A descriptor list ends at the first entry carrying this bit, so each array handed to InstallPpi
// or NotifyPpi must set it on its last element.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// PeiServices is a pointer to a pointer to the services table, so calls go through
// (*PeiServices)->Member and pass PeiServices back as their first argument.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices);

typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(EFI_PEI_SERVICES **PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);

// Ties one PPI interface to its GUID; Flags holds EFI_PEI_PPI_DESCRIPTOR_PPI, plus TERMINATE_LIST
// on the last entry of a list.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID *Guid;
  VOID *Ppi;
};

// Same three-word shape as the PPI descriptor with Notify in place of Ppi, so lists of both kinds
// share one layout.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                                  const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  const EFI_PEI_PPI_DESCRIPTOR *NewPpi);
// Instance picks which of several PPIs under Guid to return, counting from 0; the out pointers
// receive the descriptor and the interface.
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid,
                                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                               const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(const EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer);

// The PEI services table in its standard member order.
struct EFI_PEI_SERVICES {
  // The header takes 24 bytes on both widths, so the first service slot sits at offset 24.
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  // Each slot from here to FreePages is an opaque pointer as wide as a real function pointer, so
  // removing or reordering one shifts every later member, including AllocatePool, off its asserted
  // offset.
  EFI_PEI_UNUSED_SLOT GetBootMode;
  EFI_PEI_UNUSED_SLOT SetBootMode;
  EFI_PEI_UNUSED_SLOT GetHobList;
  EFI_PEI_UNUSED_SLOT CreateHob;
  EFI_PEI_UNUSED_SLOT FfsFindNextVolume;
  EFI_PEI_UNUSED_SLOT FfsFindNextFile;
  EFI_PEI_UNUSED_SLOT FfsFindSectionData;
  EFI_PEI_UNUSED_SLOT InstallPeiMemory;
  EFI_PEI_UNUSED_SLOT AllocatePages;
  // The fourteenth slot after the header: 24 + 13 * 4 = 76 on IA-32 and 24 + 13 * 8 = 128 on
  // x86-64, the offsets checked below.
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_UNUSED_SLOT CopyMem;
  EFI_PEI_UNUSED_SLOT SetMem;
  EFI_PEI_UNUSED_SLOT ReportStatusCode;
  EFI_PEI_UNUSED_SLOT ResetSystem;
  EFI_PEI_UNUSED_SLOT CpuIo;
  EFI_PEI_UNUSED_SLOT PciCfg;
  EFI_PEI_UNUSED_SLOT FfsFindFileByName;
  EFI_PEI_UNUSED_SLOT FfsGetFileInfo;
  EFI_PEI_UNUSED_SLOT FfsGetVolumeInfo;
  EFI_PEI_UNUSED_SLOT RegisterForShadow;
  EFI_PEI_UNUSED_SLOT FindSectionData3;
  EFI_PEI_UNUSED_SLOT FfsGetFileInfo2;
  EFI_PEI_UNUSED_SLOT ResetSystem2;
  EFI_PEI_UNUSED_SLOT FreePages;
};

constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ULL; // "PEI SERV"

// ---- Read-only Variable2 PPI ------------------------------------------------
struct EFI_PEI_READ_ONLY_VARIABLE2_PPI;
// DataSize is in/out: it gives the size of Data on entry and receives the variable's size, so a
// buffer that is too small yields EFI_BUFFER_TOO_SMALL with the needed size filled in.
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_VARIABLE2)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                                  const CHAR16 *VariableName, const EFI_GUID *VariableGuid,
                                                  UINT32 *Attributes, UINTN *DataSize, VOID *Data);
struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_UNUSED_SLOT NextVariableName;
};

// ---- Stall PPI ----------------------------------------------------------------
struct EFI_PEI_STALL_PPI;
typedef EFI_STATUS(EFIAPI *EFI_PEI_STALL)(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_STALL_PPI *This,
                                          UINTN Microseconds);
// Stall takes both the services pointer and This, unlike the boot-services Stall, which takes only
// the delay.
struct EFI_PEI_STALL_PPI {
  UINTN Resolution;
  EFI_PEI_STALL Stall;
};

// ---- SMBus2 PPI ---------------------------------------------------------------
// The device address travels by value as one pointer-sized word whose low
// seven bits are the 7-bit bus address.
struct EFI_SMBUS_DEVICE_ADDRESS {
  // The 7-bit field lives in a UINTN, so the whole struct is one pointer-sized word and passes by
  // value like the integer it stands for.
  UINTN SmbusDeviceAddress : 7;
};
typedef UINTN EFI_SMBUS_DEVICE_COMMAND;

// Values are positional from QuickRead = 0 to BWBRProcessCall = 11 and cross the PPI boundary as
// numbers, so the order must not change.
enum EFI_SMBUS_OPERATION : UINT32 {
  EfiSmbusQuickRead,
  EfiSmbusQuickWrite,
  EfiSmbusReceiveByte,
  EfiSmbusSendByte,
  EfiSmbusReadByte,
  EfiSmbusWriteByte,
  EfiSmbusReadWord,
  EfiSmbusWriteWord,
  EfiSmbusReadBlock,
  EfiSmbusWriteBlock,
  EfiSmbusProcessCall,
  EfiSmbusBWBRProcessCall,
};

struct EFI_PEI_SMBUS2_PPI;
// Length is in/out: the byte count to send, or the buffer size, on entry and the count moved on
// return; PecCheck asks for packet error checking.
typedef EFI_STATUS(EFIAPI *EFI_PEI_SMBUS2_PPI_EXECUTE_OPERATION)(const EFI_PEI_SMBUS2_PPI *This,
                                                                  EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                                                  EFI_SMBUS_DEVICE_COMMAND Command,
                                                                  EFI_SMBUS_OPERATION Operation, BOOLEAN PecCheck,
                                                                  UINTN *Length, VOID *Buffer);
// Execute must stay first (offset 0, asserted below); the three unused slots keep Identifier after
// four pointer-sized members.
struct EFI_PEI_SMBUS2_PPI {
  EFI_PEI_SMBUS2_PPI_EXECUTE_OPERATION Execute;
  EFI_PEI_UNUSED_SLOT ArpDevice;
  EFI_PEI_UNUSED_SLOT GetArpMap;
  EFI_PEI_UNUSED_SLOT Notify;
  EFI_GUID Identifier;
};

// Holds on both widths because the seven-bit field occupies one UINTN.
static_assert(sizeof(EFI_SMBUS_DEVICE_ADDRESS) == sizeof(UINTN), "device address is one word");

#if !defined(__x86_64__)
// IA-32 layouts, as the PEI core and the platform's PPIs lay them.
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, InstallPpi) == 24, "InstallPpi slot");
// The third slot after the 24-byte header: 24 + 2 * 4 = 32.
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, LocatePpi) == 32, "LocatePpi slot");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, NotifyPpi) == 36, "NotifyPpi slot");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, AllocatePool) == 76, "AllocatePool slot");
// PciCfg is the twentieth slot: 24 + 19 * 4 = 100.
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, PciCfg) == 100, "PciCfg slot");
// Three 4-byte words on IA-32; the x86-64 branch checks the same three words at 8 bytes each, 24
// in all.
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "PPI descriptor is three words");
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12, "notify descriptor is three words");
static_assert(__builtin_offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8, "descriptor Ppi field");
static_assert(__builtin_offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8, "descriptor Notify field");
// Resolution is one 4-byte UINTN, so Stall follows at offset 4.
static_assert(__builtin_offsetof(EFI_PEI_STALL_PPI, Stall) == 4, "Stall member");
static_assert(__builtin_offsetof(EFI_PEI_SMBUS2_PPI, Execute) == 0, "Execute member");
static_assert(sizeof(EFI_SMBUS_DEVICE_ADDRESS) == 4, "device address word");
#else
// 24 + 2 * 8 = 40, the same slot as IA-32's 32 but with 8-byte pointers.
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, LocatePpi) == 40, "LocatePpi slot");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, AllocatePool) == 128, "AllocatePool slot");
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24, "PPI descriptor is three words");
#endif
