// The one way the DXE driver reports a condition it cannot continue from: the
// code goes to the post-code ports and the processor stays in a display loop,
// unless an external debug agent takes over.
#pragma once

#include "uefi/Base.h"

// Returns FALSE, and only when a debug agent answered; otherwise never returns.
BOOLEAN FatalErrorHalt(UINT32 Code);

// Asks an agent that intercepts CPUID whether it takes over; 0 means no agent.
UINT16 QueryDebugAgent(UINT32 Code);

// Waits 2.5 seconds' worth of time-stamp ticks at the clock of the current
// P-state.
VOID FatalDisplayStepDelay();
