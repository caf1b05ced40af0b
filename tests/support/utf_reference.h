// A plain scalar reference of the component's UTF-8 <-> UTF-16 rules,
// written for the tests independently of utils/utf.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ref {

// Result of decode: on failure ok is false, errorOffset is the byte index of the lead byte of the
// first bad sequence, and units holds what came before it.
struct Decoded {
    bool ok = true;
    std::size_t errorOffset = 0;
    std::size_t bytes = 0;  // bytes decoded (only meaningful when ok)
    std::u16string units;
};

// UTF-8 -> UTF-16: the input ends at the first NUL or at size.
inline Decoded decode(const std::string& in, std::size_t size = std::string::npos) {
    if (size == std::string::npos) size = in.size();
    // A NUL before size ends the input early: "ab\0cd" decodes to two units with bytes 2.
    std::size_t end = 0;
    while (end < size && in[end] != '\0') ++end;
    Decoded r;
    std::size_t i = 0;
    while (i < end) {
        const unsigned b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            r.units.push_back(static_cast<char16_t>(b));
            ++i;
            continue;
        }
        std::size_t need;
        std::uint32_t cp;
        // Lead bytes C0 and C1 could only give overlong two-byte forms, and F5 to FF only code
        // points above U+10FFFF, so they fall to the error branch along with stray continuation
        // bytes 80 to BF. C3 A9 starts cp at 3, then (3 << 6) | 0x29 gives U+00E9.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
        } else {
            r.ok = false;
            r.errorOffset = i;
            return r;
        }
        if (end - i - 1 < need) {  // cut-off last sequence: stop, no error
            // The length check comes before the continuation bytes are read: "a\xE2\x82" has end 3
            // and i 1, 3-1-1 = 1 is less than 2, so the result is ok with units "a" and bytes 1.
            r.bytes = i;
            return r;
        }
        for (std::size_t k = 1; k <= need; ++k) {
            const unsigned c = static_cast<unsigned char>(in[i + k]);
            bool good = (c & 0xC0) == 0x80;
            // Only the second byte narrows. After E0 it must be at least A0 and after F0 at least
            // 90, so no overlong form is accepted. After F4 it must be at most 8F, which keeps the
            // code point at or below U+10FFFF.
            if (k == 1 && b == 0xE0 && c < 0xA0) good = false;
            if (k == 1 && b == 0xF0 && c < 0x90) good = false;
            if (k == 1 && b == 0xF4 && c > 0x8F) good = false;
            if (!good) {
                r.ok = false;
                r.errorOffset = i;
                return r;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // Above the BMP the code point splits into a surrogate pair: U+1F600 leaves 0xF600, whose
        // top ten bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            r.units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            r.units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            r.units.push_back(static_cast<char16_t>(cp));
        }
        i += need + 1;
    }
    r.bytes = end;
    return r;
}

// Result of encode: on failure errorOffset is the unit index of the unpaired surrogate; otherwise
// units counts the input consumed and bytes holds the UTF-8 up to the first NUL.
struct Encoded {
    bool ok = true;
    std::size_t errorOffset = 0;
    std::size_t units = 0;  // units before the first U+0000, without a trailing high surrogate
    std::string bytes;
};

// Appends cp in the shortest UTF-8 form of one to four bytes; encode passes it only values up to
// U+10FFFF that are not surrogates.
inline void put(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16 -> UTF-8: encode everything, then cut before the first zero byte.
inline Encoded encode(const std::u16string& in) {
    Encoded r;
    std::string all;
    std::size_t units = in.size();
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::uint32_t u = in[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate as the last unit is not an error: like a pair cut off at the end,
            // it is left out of both units and bytes.
            if (i + 1 == in.size()) {
                units = i;
                break;
            }
            const std::uint32_t l = in[i + 1];
            if (l < 0xDC00 || l > 0xDFFF) {
                r.ok = false;
                r.errorOffset = i;
                return r;
            }
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which put writes as F0 9F
            // 98 80.
            put(all, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            r.ok = false;
            r.errorOffset = i;
            return r;
        } else {
            put(all, u);
        }
    }
    // Every unit is checked before this cut, so an unpaired surrogate after a U+0000 still fails.
    // Only U+0000 encodes to a zero byte, so cutting units at the first zero unit and bytes at the
    // first zero byte stops both at the same character.
    const std::size_t zero = in.find(u'\0');
    if (zero != std::u16string::npos && zero < units) units = zero;
    r.units = units;
    r.bytes = all.substr(0, all.find('\0'));
    return r;
}

}  // namespace ref
