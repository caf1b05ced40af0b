// Text written in pieces to a sink that converts each piece on its own (the
// Windows console takes UTF-16): a piece must not end inside a character.
#pragma once

#include <cstddef>

namespace kvhost {

// The length of `bytes` up to the start of a UTF-8 character that the end cuts
// short; all of it when none is. Bytes that are not UTF-8 count as whole, so
// that they are passed on (and shown as replacement characters) at once.
inline std::size_t wholeUtf8Prefix(const char* bytes, std::size_t size) {
    // A character is at most four bytes: its lead byte is among the last four.
    for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
        const unsigned char byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
        std::size_t length = 1;
        if ((byte & 0xE0) == 0xC0) length = 2;
        else if ((byte & 0xF0) == 0xE0) length = 3;
        else if ((byte & 0xF8) == 0xF0) length = 4;
        return length > back ? size - back : size;
    }
    return size;
}

}  // namespace kvhost
