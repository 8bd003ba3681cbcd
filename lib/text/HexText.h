// Hexadecimal text as the host tools write it everywhere (the log, the trace,
// error messages, board files): upper-case digits after "0x", and bytes as
// pairs of digits separated by spaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace text {

// "0x1F"; with Digits, at least that many digits ("0x001F").
std::string Hex(uint64_t Value, int Digits = 0);
// "00 1B 21".
std::string HexBytes(const uint8_t *Bytes, size_t Count);
inline std::string HexBytes(const std::vector<uint8_t> &Bytes) { return HexBytes(Bytes.data(), Bytes.size()); }

} // namespace text
