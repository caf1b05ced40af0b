#include "utils.h"

// The published Windows-1251 code page, bytes 0x82..0xBF (0x98 is undefined).
const Cp1251Letter g_letters[61] = {
    {0x82, 0x201A}, {0x83, 0x0453}, {0x84, 0x201E}, {0x85, 0x2026}, {0x86, 0x2020}, {0x87, 0x2021},
    {0x88, 0x20AC}, {0x89, 0x2030}, {0x8A, 0x0409}, {0x8B, 0x2039}, {0x8C, 0x040A}, {0x8D, 0x040C},
    {0x8E, 0x040B}, {0x8F, 0x040F}, {0x90, 0x0452}, {0x91, 0x2018}, {0x92, 0x2019}, {0x93, 0x201C},
    {0x94, 0x201D}, {0x95, 0x2022}, {0x96, 0x2013}, {0x97, 0x2014}, {0x99, 0x2122}, {0x9A, 0x0459},
    {0x9B, 0x203A}, {0x9C, 0x045A}, {0x9D, 0x045C}, {0x9E, 0x045B}, {0x9F, 0x045F}, {0xA0, 0x00A0},
    {0xA1, 0x040E}, {0xA2, 0x045E}, {0xA3, 0x0408}, {0xA4, 0x00A4}, {0xA5, 0x0490}, {0xA6, 0x00A6},
    {0xA7, 0x00A7}, {0xA8, 0x0401}, {0xA9, 0x00A9}, {0xAA, 0x0404}, {0xAB, 0x00AB}, {0xAC, 0x00AC},
    {0xAD, 0x00AD}, {0xAE, 0x00AE}, {0xAF, 0x0407}, {0xB0, 0x00B0}, {0xB1, 0x00B1}, {0xB2, 0x0406},
    {0xB3, 0x0456}, {0xB4, 0x0491}, {0xB5, 0x00B5}, {0xB6, 0x00B6}, {0xB7, 0x00B7}, {0xB8, 0x0451},
    {0xB9, 0x2116}, {0xBA, 0x0454}, {0xBB, 0x00BB}, {0xBC, 0x0458}, {0xBD, 0x0405}, {0xBE, 0x0455},
    {0xBF, 0x0457},
};

namespace {

// The byte for a code point of a two-byte sequence, or -1.
int mapCodePoint(std::uint32_t cp) {
    if (cp >= 0x0410 && cp <= 0x044F) return static_cast<int>(cp - 0x350);
    // U+0080..U+00FF are not passed through as the same byte (a fault of the
    // original rules, mended): they go through the table like the rest.
    if (cp == 0x0402) return 0x80;
    if (cp == 0x0403) return 0x81;
    for (const Cp1251Letter& letter : g_letters) {
        if (letter.codePoint == cp) return letter.byte;
    }
    return -1;
}

}  // namespace

bool convert_utf8_to_windows1251(const char* input, char* output, std::uint64_t limit) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(input);
    if (limit == 0 || in[0] == 0) {
        output[0] = 0;
        return true;
    }
    std::uint64_t i = 0;
    std::size_t o = 0;
    for (;;) {
        const unsigned char b = in[i];
        if (b < 0x80) {
            output[o] = static_cast<char>(b);
            i += 1;
        } else if (b < 0xC0 || b >= 0xE0) {
            // A continuation byte where a character should start, or the
            // start of a three- or four-byte form: nothing here converts.
            return false;
        } else {
            // The second byte is taken even just beyond the limit, but never
            // beyond the terminating NUL, and it must continue the sequence:
            // otherwise it is a character of its own that would be lost.
            const unsigned char second = in[i + 1];
            if ((second & 0xC0u) != 0x80u) return false;
            const std::uint32_t cp = ((b & 0x1Fu) << 6) | (second & 0x3Fu);
            const int mapped = mapCodePoint(cp);
            if (mapped < 0) return false;
            output[o] = static_cast<char>(mapped);
            i += 2;
        }
        ++o;
        if (i < limit && in[i] != 0) continue;
        output[o] = 0;
        return true;
    }
}
