// The board's side of every call into an image, for the debuggers: a symbol
// file for a processor's service area (the return trap the board calls an
// image from, then the hook slots its service tables lead to), linked at 0
// and placed at the area's address (monitor symbols says where). Assembled
// as ELF for gdb and lldb, and as PE/COFF for lldb on the IA-32 module, whose
// Windows target takes no IA-32 ELF file.
//
// The return address of a call from the board is the return trap, so a
// backtrace reaches this function and ends there: its call frame marks the
// return address undefined, which gdb and lldb take as the outermost frame.
// "finish" out of a function the board called stops here.
//
// lldb takes a frame only with a call frame address its ABI finds plausible:
// 16-byte aligned on x86-64 Windows. The board calls with the stack pointer
// 16-byte aligned after the return, so its frame's address is put 16 bytes
// above it rather than 8.
#if defined(__x86_64__)
#define RETURN_ADDRESS %rip
#define FRAME_OFFSET 16
#else
#define RETURN_ADDRESS %eip
#define FRAME_OFFSET 4
#endif
        .cfi_sections .debug_frame
        .text
        .globl Board
#if defined(__ELF__)
        .type Board, @function
#else
        .def Board
        .scl 2
        .type 32
        .endef
#endif
Board:
        .cfi_startproc
        .cfi_def_cfa_offset FRAME_OFFSET
        .cfi_undefined RETURN_ADDRESS
        .fill 16, 1, 0xf4
#if defined(__ELF__)
BoardServiceArea:
#endif
        .fill 4096, 1, 0xf4
        .cfi_endproc
#if defined(__ELF__)
        .size Board, . - Board
        .section .note.GNU-stack, "", @progbits
#endif
