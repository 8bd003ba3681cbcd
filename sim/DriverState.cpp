// Load-time state of the DXE driver's module-wide variables. A real boot
// loads the image afresh; the host build runs many boots in one process, so
// the board puts these back before each start.
#include "sim/Runner.h"

#include "dxe/core/Driver.h"
#include "dxe/heap/HeapRegistry.h"
#include "dxe/s3/QelS3Lib.h"
#include "sim/DebugBoard.h"

namespace sim {

void ResetDxeDriverState() {
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  mPcdInterface = nullptr;
  mHobList = nullptr;
  mHeapBufferListInterface = HeapBufferListInterface{};
  mActiveHeapBufferList = nullptr;
  ResetDebugSettings();
  mQelS3LibPrivateData = nullptr;
  mQelS3LibRecordInSetUp = nullptr;
  mQelS3BootScriptLockEvent = nullptr;
  mQelS3CloseTableEvent = nullptr;
  mQelS3BootScriptLockRegistration = nullptr;
  mQelS3PciExpressBase = 0;
  mQelS3PciExpressSize = 0;
}

} // namespace sim
