// GUIDs that name the two modules as firmware files, and the GUIDs their
// dependency expressions name besides those in BoardGuids.h. No image holds
// them: a platform build and mkfv use them to place and dispatch the modules.
#pragma once

#include "uefi/Base.h"

// File names of the two modules in a firmware volume. The INF files in
// integration/ carry the same values; a test keeps them equal.
inline constexpr EFI_GUID gBoardConfigPeiFileGuid = {0x5E1483E8, 0xB5AF, 0x4104, {0x88, 0x7F, 0x4C, 0xA6, 0x64, 0xA9, 0xA8, 0x37}};
inline constexpr EFI_GUID gBoardConfigDxeFileGuid = {0xEC8D8611, 0xE755, 0x488F, {0x8D, 0x0A, 0xDE, 0x50, 0x62, 0x71, 0x78, 0x2F}};

// The Metronome architectural protocol: the DXE core's Stall() service works
// once it is installed.
inline constexpr EFI_GUID gEfiMetronomeArchProtocolGuid = {0x26BACCB2, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
