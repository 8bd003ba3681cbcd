// Dependency expressions from their text form.
//
// The text is the PI opcodes in order, separated by white space, each GUID
// operand given by name or in registry form, '#' starting a comment:
//
//   PUSH gPcdPpiGuid PUSH gEfiPeiReadOnlyVariable2PpiGuid AND END
//
// Words: PUSH <guid>, AND, OR, NOT, TRUE, FALSE, END, and for DXE drivers
// also BEFORE <guid>, AFTER <guid> and SOR. The expression is checked as the
// dispatcher will evaluate it: every operator has its operands, END comes last
// and leaves exactly one value, BEFORE and AFTER stand alone, SOR comes first.
#pragma once

#include "PeImage.h"

#include <string>

namespace mkfv {

enum class DepexPhase { Pei, Dxe };

image::Bytes CompileDepex(const std::string &Text, DepexPhase Phase);

} // namespace mkfv
