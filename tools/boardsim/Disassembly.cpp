// An instruction as text, from LLVM's disassembler loaded on first use.
#include "Disassembly.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace boardsim {

namespace {

// The C interface of LLVM's disassembler (llvm-c/Disassembler.h), as far as
// it is used here.
using Context = void *;
using CreateFn = Context (*)(const char *, void *, int, void *, void *);
using DisasmFn = size_t (*)(Context, uint8_t *, uint64_t, uint64_t, char *, size_t);
using SetOptionsFn = int (*)(Context, uint64_t);
using InitFn = void (*)();
// The two option bits are ORed together for each context, so immediates print in hex and the text
// follows Intel syntax, as in "out 0x80, al".
constexpr uint64_t kPrintImmHex = 2; // LLVMDisassembler_Option_PrintImmHex
constexpr uint64_t kIntelSyntax = 4; // LLVMDisassembler_Option_AsmPrinterVariant

// Disasm stays null when the library or any needed symbol is missing; each context can still be
// null on its own if its creation failed.
struct Llvm {
  DisasmFn Disasm = nullptr;
  Context X64 = nullptr, X86 = nullptr;
};

// call_once makes the library load at most once, even across threads; a failed load is never
// retried, and every later call gets the same struct.
const Llvm &Loaded() {
  static Llvm L;
  static std::once_flag Once;
  std::call_once(Once, [] {
    void *Library = nullptr;
    // The names are tried in order and the first one dlopen accepts is used.
    for (const char *Name : {BOARDSIM_LLVM_LIBRARY, "libLLVM-14.so.1", "libLLVM.so"}) {
      if ((Library = dlopen(Name, RTLD_NOW | RTLD_LOCAL)) != nullptr) {
        break;
      }
    }
    if (Library == nullptr) {
      return;
    }
    auto Init = [&](const char *Name) {
      if (auto F = (InitFn)dlsym(Library, Name)) {
        F();
        return true;
      }
      return false;
    };
    auto Create = (CreateFn)dlsym(Library, "LLVMCreateDisasm");
    auto Options = (SetOptionsFn)dlsym(Library, "LLVMSetDisasmOptions");
    L.Disasm = (DisasmFn)dlsym(Library, "LLVMDisasmInstruction");
    // All three x86 initializers must run before LLVMCreateDisasm can find the target. If any
    // symbol is absent, Disasm is reset to null so that Disassemble shows bytes alone.
    if (!Init("LLVMInitializeX86TargetInfo") || !Init("LLVMInitializeX86TargetMC") ||
        !Init("LLVMInitializeX86Disassembler") || Create == nullptr || Options == nullptr || L.Disasm == nullptr) {
      L.Disasm = nullptr;
      return;
    }
    // There is one context per processor mode, and Disassemble picks between them by its X64 flag.
    L.X64 = Create("x86_64-unknown-windows", nullptr, 0, nullptr, nullptr);
    L.X86 = Create("i686-unknown-windows", nullptr, 0, nullptr, nullptr);
    for (Context C : {L.X64, L.X86}) {
      if (C != nullptr) {
        Options(C, kPrintImmHex | kIntelSyntax);
      }
    }
  });
  return L;
}

} // namespace

Instruction Disassemble(const uint8_t *Code, size_t Size, uint64_t Address, bool X64) {
  Instruction I;
  const Llvm &L = Loaded();
  Context C = X64 ? L.X64 : L.X86;
  size_t Length = 0;
  if (L.Disasm != nullptr && C != nullptr && Size > 0) {
    char Text[256] = {};
    // The C interface takes a non-const pointer. The return is the number of bytes decoded, 0 when
    // the bytes are no instruction.
    Length = L.Disasm(C, const_cast<uint8_t *>(Code), Size, Address, Text, sizeof Text);
    std::string Line(Text);
    // The printed text starts with whitespace and separates mnemonic and operands with a tab:
    // "\tout\t0x80, al" becomes "out 0x80, al".
    size_t Start = Line.find_first_not_of(" \t");
    if (Length > 0 && Start != std::string::npos) {
      I.Text = Line.substr(Start);
      for (char &Ch : I.Text) {
        if (Ch == '\t') {
          Ch = ' ';
        }
      }
    }
  }
  // Without an instruction's length, the bytes that would start one.
  size_t Shown = Length > 0 ? Length : std::min<size_t>(Size, 8);
  for (size_t Index = 0; Index < Shown; Index++) {
    char Hex[4];
    std::snprintf(Hex, sizeof Hex, "%02X", Code[Index]);
    I.Bytes += (Index == 0 ? "" : " ") + std::string(Hex);
  }
  return I;
}

} // namespace boardsim
