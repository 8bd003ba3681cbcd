// Any bytes given as the HOB list: the heap buffer registry registers what is
// valid and ends its walk without crashing or hanging. The list is followed by
// 64 KiB of zeros, as far as one HOB length can reach: a walk that leaves the
// list meets a zero header there and must stop.
#include "BoardGuids.h"
#include "dxe/core/Driver.h"
#include "dxe/heap/HeapRegistry.h"
#include "sim/Board.h"
#include "sim/Runner.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static sim::Board *B = nullptr;
  // One board serves every input: a fresh arena per input would dominate the
  // run. Each input gets its own copy of the list with zeros after it.
  if (B == nullptr || B->Ram.Allocations().size() > 200) {
    delete B;
    B = new sim::Board;
    B->DebugAgentAnswer = 1; // fatal reports return, so the walk goes on
    B->TraceReads = false;
  }
  sim::AttachedBoard Attach(*B);
  sim::ResetDxeDriverState();
  B->Log.Clear();
  gST = &B->Dxe.SystemTable;
  gBS = &B->Dxe.BootServices;
  uint8_t *List = static_cast<uint8_t *>(B->Ram.Allocate(Size + 0x10000));
  if (List == nullptr) {
    return 0;
  }
  std::memcpy(List, Data, Size);
  mHobList = List;
  LIST_ENTRY Head{&Head, &Head};
  mActiveHeapBufferList = &Head;
  RegisterHeapBufferHobs();
  HeapBufferRequest Request{0xA014, 0, nullptr};
  FindHeapBuffer(&Request);
  return 0;
}
