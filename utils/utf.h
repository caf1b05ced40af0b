// UTF-8 <-> UTF-16 conversion by the component's own rules.
//
// The rules differ from textbook UTF-8 in a few places the host relies on: a
// three-byte form of a surrogate (ED A0 80 .. ED BF BF) decodes to that single
// unit, and input that ends in the middle of a sequence simply stops decoding.
// Both directions are split into a measuring pass and a writing pass, so that
// callers can size the destination exactly (often host memory) before writing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace utf {

struct Utf8Scan {
    bool ok = false;  // false: an invalid sequence at errorOffset
    std::size_t bytes =
        0;  // bytes that decode: up to the first NUL, without a cut-off last sequence
    std::size_t units = 0;  // UTF-16 units those bytes decode to
    std::size_t errorOffset = 0;
};

// Reads at most `size` bytes of `data`, stopping at the first NUL byte.
Utf8Scan scanUtf8(const char* data, std::size_t size) noexcept;

// Decodes the first `bytes` bytes of input that scanUtf8 accepted with that
// count; writes exactly the scanned number of units and no terminator.
void decodeUtf8(const char* data, std::size_t bytes, char16_t* out) noexcept;

struct Utf16Scan {
    bool ok = false;  // false: a lone or misplaced surrogate at errorOffset
    std::size_t units =
        0;  // units to encode: before the first U+0000, without a trailing high surrogate
    // UTF-8 bytes those units encode to: up to three per unit, so counted in
    // 64 bits, which a 32-bit size would wrap round for large texts.
    std::uint64_t bytes = 0;
    std::size_t errorOffset = 0;
};

// Validates all `size` units (a malformed unit after a U+0000 still fails),
// then reports what encodes before the first U+0000.
Utf16Scan scanUtf16(const char16_t* data, std::size_t size) noexcept;

// Encodes the first `units` units of input that scanUtf16 accepted with that
// count; writes exactly the scanned number of bytes and no terminator, and
// returns that number. Any run of accepted input that does not end between
// the two units of a surrogate pair may be encoded on its own.
std::size_t encodeUtf16(const char16_t* data, std::size_t units, char* out) noexcept;

inline bool isHighSurrogate(char16_t unit) noexcept {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// Units before the first zero unit.
std::size_t length16(const char16_t* text) noexcept;

// A zero-terminated text scanned in one pass: what scanUtf16(text,
// length16(text)) reports, without reading the text twice. A host's table
// runs to tens of megabytes; it is read once to check it and once to send it.
Utf16Scan scanUtf16Terminated(const char16_t* text) noexcept;

}  // namespace utf
