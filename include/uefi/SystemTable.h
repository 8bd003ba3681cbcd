// The UEFI system table and boot-services table. Members keep the order of the
// UEFI standard so that the driver image calls the right slot in a real
// firmware; members that the driver never calls are typed as opaque slots.
#pragma once

#include "uefi/Base.h"

// Starts every UEFI table: a 64-bit signature, then revision, header size, CRC32 and a reserved
// word, 8 + 4 * 4 = 24 bytes.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER layout");

// Called when an event that has a notify function is signaled; it runs at the event's NotifyTpl
// with the NotifyContext given at creation.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// PoolType picks the memory type, such as EfiRuntimeServicesData for memory that stays in place
// after boot services end; *Buffer receives the allocation.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
// Like CreateEvent plus EventGroup: the event is signaled together with every other event in that
// group.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                                EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
// When *Handle is null on entry, a new handle is created and returned in *Handle.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
// Signals Event each time an interface of Protocol is installed; *Registration receives a key that
// LocateProtocol takes to hand back the newly installed interfaces.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration);
// With Registration null, the first interface of Protocol found is returned.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);

// A slot of a service table that this firmware never calls.
typedef VOID *EFI_UNUSED_SLOT;

// Every member after the 24-byte header is one pointer-sized slot, so on x86-64 a slot's offset is
// 24 + index * 8; the asserts below check the typed members.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SLOT RaiseTPL;
  EFI_UNUSED_SLOT RestoreTPL;
  EFI_UNUSED_SLOT AllocatePages;
  EFI_UNUSED_SLOT FreePages;
  EFI_UNUSED_SLOT GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_UNUSED_SLOT SetTimer;
  EFI_UNUSED_SLOT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_UNUSED_SLOT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_UNUSED_SLOT ReinstallProtocolInterface;
  EFI_UNUSED_SLOT UninstallProtocolInterface;
  EFI_UNUSED_SLOT HandleProtocol;
  EFI_UNUSED_SLOT Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_UNUSED_SLOT LocateHandle;
  EFI_UNUSED_SLOT LocateDevicePath;
  EFI_UNUSED_SLOT InstallConfigurationTable;
  EFI_UNUSED_SLOT LoadImage;
  EFI_UNUSED_SLOT StartImage;
  EFI_UNUSED_SLOT Exit;
  EFI_UNUSED_SLOT UnloadImage;
  EFI_UNUSED_SLOT ExitBootServices;
  EFI_UNUSED_SLOT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_UNUSED_SLOT SetWatchdogTimer;
  EFI_UNUSED_SLOT ConnectController;
  EFI_UNUSED_SLOT DisconnectController;
  EFI_UNUSED_SLOT OpenProtocol;
  EFI_UNUSED_SLOT CloseProtocol;
  EFI_UNUSED_SLOT OpenProtocolInformation;
  EFI_UNUSED_SLOT ProtocolsPerHandle;
  EFI_UNUSED_SLOT LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_UNUSED_SLOT InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SLOT UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SLOT CalculateCrc32;
  EFI_UNUSED_SLOT CopyMem;
  EFI_UNUSED_SLOT SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};
#if defined(__x86_64__)
// AllocatePool follows five unused slots: 24 + 5 * 8 = 64.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64, "AllocatePool slot");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80, "CreateEvent slot");
// InstallProtocolInterface is slot 13: 24 + 13 * 8 = 128.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128, "InstallProtocolInterface slot");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 168, "RegisterProtocolNotify slot");
// Stall is slot 28: 24 + 28 * 8 = 248.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Stall) == 248, "Stall slot");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320, "LocateProtocol slot");
// CreateEventEx is slot 43, the last member here: 24 + 43 * 8 = 368.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368, "CreateEventEx slot");
#endif

// Only the header is declared, so code can hold this pointer but reach no runtime service through
// it.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // The driver keeps the pointer but calls no runtime service.
};

// The system table points to an array of NumberOfTableEntries of these, each pairing a GUID with a
// table pointer.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // FirmwareRevision is 4 bytes; on x86-64 the 4 bytes of padding after it put ConsoleInHandle at
  // 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
#if defined(__x86_64__)
// The 24-byte header and FirmwareVendor run to 32, FirmwareRevision and its padding to 40, then
// six 8-byte handle and interface members: 40 + 6 * 8 = 88.
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88, "RuntimeServices slot");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 96, "BootServices slot");
// BootServices sits at 96 and NumberOfTableEntries at 104, so ConfigurationTable lands at 112.
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112, "ConfigurationTable slot");
#endif
