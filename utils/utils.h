// UTF-8 to Windows-1251, for callers that have to hand text to single-byte
// software.
#pragma once

#include <cstdint>

struct Cp1251Letter {
    unsigned char byte;
    std::uint32_t codePoint;
};

// Bytes 0x82..0xBF of the code page (0x98 is undefined there), in byte order.
extern const Cp1251Letter g_letters[61];

// Converts at most `limit` bytes of `input` (one- and two-byte UTF-8
// sequences only) into `output`, which must hold limit + 1 bytes. Returns
// false at the first character Windows-1251 does not have; the output is then
// unterminated and must not be used as text.
bool convert_utf8_to_windows1251(const char* input, char* output, std::uint64_t limit);
