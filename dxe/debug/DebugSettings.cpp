// The one copy of the debug output's build-time settings in the image.
#include "dxe/debug/DebugSettings.h"

// Placed in initialised data so that a patch in the image file is what the
// driver reads at run time.
volatile DebugSettings mDebugSettings = {
    {'D', 'B', 'G', 'C', 'F', 'G', '0', '1'}, 0, 1, 0x80, 0, 0x100401008A300408ULL, 0x3F8};
