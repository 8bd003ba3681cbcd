// The host backend of the hardware seam forwards every instruction to an
// object of this interface: the virtual board of the running test or tool.
#pragma once

#include <cstdint>

namespace host {

class Hardware {
public:
  virtual ~Hardware() = default;
  // Width is 1, 2 or 4 bytes.
  virtual uint32_t PortRead(uint16_t Port, unsigned Width) = 0;
  virtual void PortWrite(uint16_t Port, unsigned Width, uint32_t Value) = 0;
  virtual void PortWriteTagged(uint32_t Edx, uint32_t Eax, uint32_t Ebx) = 0;
  virtual uint32_t MmioRead(uint64_t Address, unsigned Width) = 0;
  virtual void MmioWrite(uint64_t Address, unsigned Width, uint32_t Value) = 0;
  virtual uint64_t ReadMsr(uint32_t Index) = 0;
  virtual void WriteMsr(uint32_t Index, uint64_t Value) = 0;
  // Debug registers by number (2, 3, 7) and CR4.
  virtual uint64_t ReadDr(unsigned Number) = 0;
  virtual void WriteDr(unsigned Number, uint64_t Value) = 0;
  virtual uint64_t ReadCr4() = 0;
  virtual void WriteCr4(uint64_t Value) = 0;
  virtual uint64_t ReadTsc() = 0;
  virtual void Pause() = 0;
  virtual uint16_t QueryDebugAgent(uint32_t Code) = 0;
  virtual uint64_t ReadIdtBase() = 0;
  // Must not return: the board ends the run.
  [[noreturn]] virtual void DeadLoop() = 0;
};

// The board that the seam forwards to; set while a board runs firmware code.
void SetHardware(Hardware *Board);
Hardware &CurrentHardware();

} // namespace host
