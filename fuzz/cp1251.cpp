// UTF-8 to Windows-1251 against a model of the rules, with an output buffer
// of exactly the size the converter may use: min(limit, text length) + 1.
//
// Input: 5 bytes of limit (a 32-bit number, then a byte whose low bit puts
// it above 2^32; the whole 64-bit limit counts), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "utils.h"

namespace {

enum class Outcome { converted, refused };

// The converter's rules. U+0080 to
// U+00FF either pass through as the byte of the same value, or go through the
// table like the other letters (`latin1Through` picks which); the converter
// must follow one of the two throughout.
Outcome reference(const unsigned char* in, std::uint64_t limit, bool latin1Through,
                  std::string& out) {
    if (limit == 0 || in[0] == 0) return Outcome::converted;
    std::size_t i = 0;
    for (;;) {
        const unsigned char b = in[i];
        if (b < 0x80) {
            out += static_cast<char>(b);
            i += 1;
        } else if (b < 0xC0 || (b & 0x20)) {
            return Outcome::refused;
        } else {
            if ((in[i + 1] & 0xC0) != 0x80) return Outcome::refused;
            const std::uint32_t cp = ((b & 0x1Fu) << 6) | (in[i + 1] & 0x3Fu);
            i += 2;
            if (cp >= 0x410 && cp <= 0x44F) {
                out += static_cast<char>(cp - 0x350);
            } else if (latin1Through && cp >= 0x80 && cp <= 0xFF) {
                out += static_cast<char>(cp);
            } else if (cp == 0x402) {
                out += '\x80';
            } else if (cp == 0x403) {
                out += '\x81';
            } else {
                bool found = false;
                for (const Cp1251Letter& letter : g_letters) {
                    if (letter.codePoint == cp) {
                        out += static_cast<char>(letter.byte);
                        found = true;
                        break;
                    }
                }
                if (!found) return Outcome::refused;
            }
        }
        if (i >= limit || in[i] == 0) return Outcome::converted;
    }
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    std::uint64_t limit = (std::uint64_t(data[0]) << 24) | (std::uint64_t(data[1]) << 16) |
                          (std::uint64_t(data[2]) << 8) | data[3];
    // Small limits matter most; keep the model and the buffer small too.
    if (!(data[4] & 2)) limit &= 0xFFFF;
    if (data[4] & 1) limit |= std::uint64_t(1) << 32;
    const std::size_t textBytes = size - 5;

    std::unique_ptr<unsigned char[]> text(new unsigned char[textBytes + 1]);
    if (textBytes > 0) std::memcpy(text.get(), data + 5, textBytes);
    text[textBytes] = 0;
    const std::size_t length = std::strlen(reinterpret_cast<const char*>(text.get()));

    const std::size_t usable = static_cast<std::size_t>(std::min<std::uint64_t>(limit, length));
    std::unique_ptr<char[]> output(new char[usable + 1]);
    std::memset(output.get(), 0x5A, usable + 1);

    const bool ok =
        convert_utf8_to_windows1251(reinterpret_cast<const char*>(text.get()), output.get(), limit);
    auto matches = [&](bool latin1Through) {
        std::string expected;
        const Outcome outcome = reference(text.get(), limit, latin1Through, expected);
        if (ok != (outcome == Outcome::converted)) return false;
        if (std::memcmp(output.get(), expected.data(), expected.size()) != 0) return false;
        return !ok || (expected.size() <= usable && output[expected.size()] == '\0');
    };
    check(matches(true) || matches(false));
    return 0;
}
