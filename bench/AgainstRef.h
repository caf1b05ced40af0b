// The converters of another revision of utils/, built into kvbench beside
// this tree's own (scripts/bench.sh --against REF): that revision's utf.cpp
// and U16String.cpp compiled with their names moved aside, reached through
// these plain functions, so that both can be timed in turn in one process.
#pragma once

#include <cstddef>

namespace benchref {

// Scan and decode (encode) as the driver does; the units (bytes) written.
std::size_t decode(const char* utf8, std::size_t bytes, char16_t* out);
std::size_t encode(const char16_t* utf16, std::size_t units, char* out);

// U16String from UTF-8 text, and U16String::toUtf8; the length made.
std::size_t makeU16String(const char* utf8);
std::size_t makeUtf8String(const char16_t* utf16, std::size_t units);

}  // namespace benchref
