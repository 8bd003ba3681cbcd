// Included first into the copy of the format engine that the benchmark
// compiles with the image's own flags: its entry points take other names, so
// that it links into one program next to the host build of the same source.
#pragma once

#define FormatToBuffer ImageBuildFormatToBuffer
#define FormatToBufferAscii ImageBuildFormatToBufferAscii
#define FormatToBufferVarArgs ImageBuildFormatToBufferVarArgs
#define FillCharacters ImageBuildFillCharacters
#define AsciiStringLength ImageBuildAsciiStringLength
#define WideStringLength ImageBuildWideStringLength
