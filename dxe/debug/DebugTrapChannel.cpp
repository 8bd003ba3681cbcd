// The debug-trap channel. The trap stays armed for the rest of the driver's
// life; the shared buffer is looked up afresh at every use and never cached.
#include "dxe/debug/DebugTrapChannel.h"

#include "dxe/access/Access.h"
#include "dxe/debug/DebugSettings.h"
#include "dxe/heap/HeapRegistry.h"

BOOLEAN DebugTrapIsEnabled() {
  if (mDebugSettings.DebugTrapChannelEnabled == 0) {
    return FALSE;
  }
  if (mDebugSettings.DebugOutputEnabled == 1) {
    return TRUE;
  }
  // Armed already, by this driver or by anyone else.
  return (UINT64)ReadDr2() == DebugTrapPort;
}

BOOLEAN DebugTrapIsArmed() {
  return (MsrRead(kDebugTrapMsr) & 1) != 0 && (ReadDr7() & kDebugTrapDr7) == kDebugTrapDr7 &&
         (ReadCr4() & kCr4DebuggingExtensions) != 0;
}

VOID DebugTrapInitialize() {
  if (!DebugTrapIsEnabled() || DebugTrapIsArmed()) {
    return;
  }
  MsrSetBits(kDebugTrapMsr, 1);
  WriteDr2(DebugTrapPort);
  WriteDr7(kDebugTrapDr7);
  WriteCr4(ReadCr4() | kCr4DebuggingExtensions);
}

BOOLEAN FindDebugTrapBuffer(DebugTrapBuffer **Buffer) {
  // A nonzero DR3 is the debugger's sign that a shared buffer may exist.
  if (ReadDr3() == 0) {
    return FALSE;
  }
  HeapBufferRequest Request;
  Request.Handle = DebugTrapBufferHandle;
  Request.Size = 0;
  Request.Pointer = NULL;
  if (FindHeapBuffer(&Request) != kHeapBufferFound) {
    return FALSE;
  }
  // A buffer too short for its own fields and text area would make the
  // channel read and write past the registered block.
  if (Request.Size < kDebugTrapBufferTextOffset) {
    return FALSE;
  }
  DebugTrapBuffer *Found = (DebugTrapBuffer *)Request.Pointer;
  if (Found->Signature != DebugTrapBufferSignature) {
    return FALSE;
  }
  if (Request.Size - kDebugTrapBufferTextOffset < Found->Capacity) {
    return FALSE;
  }
  *Buffer = Found;
  return TRUE;
}

BOOLEAN DebugTrapGetLevelMask(UINT64 *Mask) {
  DebugTrapBuffer *Buffer;
  if (FindDebugTrapBuffer(&Buffer)) {
    *Mask = Buffer->LevelMask;
  }
  return TRUE;
}

VOID DebugTrapSignal(UINT32 Address, UINT32 Length) { PortWrite32Tagged(kDebugTrapPortArgument, Address, Length); }

VOID DebugTrapBufferedWrite(const CHAR8 *Text, UINTN Length, DebugTrapBuffer *Buffer) {
  if (Buffer == NULL || Text == NULL) {
    return;
  }
  // The first two bytes of the message, read only as far as the message goes.
  UINT16 Lead = (UINT16)((Length >= 1 ? (UINT8)Text[0] : 0) | (Length >= 2 ? (UINT8)Text[1] : 0) << 8);
  PortWriteWidth(AccessWidth16, BufferedWritePort, &Lead);
  if (Buffer->Capacity == 0) {
    // No room to collect anything: hand the message over at once.
    DebugTrapSignal((UINT32)(UINTN)Text, (UINT32)Length);
    return;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Buffer->Used >= Buffer->Capacity) {
      DebugTrapSignal((UINT32)(UINTN)Buffer->Text, Buffer->Capacity);
      Buffer->Used = 0;
    }
    Buffer->Text[Buffer->Used] = (UINT8)Text[Index];
    Buffer->Used++;
  }
}

VOID DebugTrapWrite(const CHAR8 *Text, UINTN Length) {
  if (!DebugTrapIsEnabled()) {
    return;
  }
  DebugTrapBuffer *Buffer;
  if (FindDebugTrapBuffer(&Buffer)) {
    if (Buffer->OutputEnabled != 1) {
      return;
    }
    if (Buffer->Buffered == 1) {
      DebugTrapBufferedWrite(Text, Length, Buffer);
    } else {
      DebugTrapSignal((UINT32)(UINTN)Text, (UINT32)Length);
    }
    return;
  }
  DebugTrapSignal((UINT32)(UINTN)Text, (UINT32)Length);
}
