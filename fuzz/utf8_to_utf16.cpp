// UTF-8 to UTF-16: scanUtf8/decodeUtf8 and both U16String constructors
// against a plain one-character-at-a-time decoder written from the rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "U16String.h"
#include "utf.h"

namespace {

struct Decoded {
    bool ok = true;
    std::size_t bytes = 0;  // bytes decoded (a cut-off last sequence excluded)
    std::size_t errorOffset = 0;
    std::u16string units;
};

bool isContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Reads up to `size` bytes or the first NUL.
Decoded reference(const unsigned char* s, std::size_t size) {
    Decoded d;
    std::size_t end = 0;
    while (end < size && s[end] != 0) ++end;
    std::size_t i = 0;
    while (i < end) {
        const unsigned char b = s[i];
        unsigned need;
        std::uint32_t cp;
        if (b < 0x80) {
            d.units += static_cast<char16_t>(b);
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
        } else {
            d.ok = false;
            d.errorOffset = i;
            break;
        }
        // A sequence that the input cuts short ends the text, before any
        // other test of its bytes.
        if (end - i - 1 < need) break;
        bool valid = true;
        for (unsigned k = 1; k <= need; ++k) valid = valid && isContinuation(s[i + k]);
        if (b == 0xE0 && s[i + 1] < 0xA0) valid = false;
        if (b == 0xF0 && s[i + 1] < 0x90) valid = false;
        if (b == 0xF4 && s[i + 1] > 0x8F) valid = false;
        if (!valid) {
            d.ok = false;
            d.errorOffset = i;
            break;
        }
        for (unsigned k = 1; k <= need; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        if (cp >= 0x10000) {
            d.units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            d.units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            d.units += static_cast<char16_t>(cp);
        }
        i += need + 1;
    }
    d.bytes = i;
    return d;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exactly-sized copy, so that any read past the end is caught.
    std::unique_ptr<char[]> input(new char[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(input.get(), data, size);
    const Decoded expected = reference(data, size);

    const utf::Utf8Scan scan = utf::scanUtf8(input.get(), size);
    check(scan.ok == expected.ok);
    if (!scan.ok) {
        check(scan.errorOffset == expected.errorOffset);
    } else {
        check(scan.bytes == expected.bytes);
        check(scan.units == expected.units.size());
        std::unique_ptr<char16_t[]> out(new char16_t[scan.units == 0 ? 1 : scan.units]);
        utf::decodeUtf8(input.get(), scan.bytes, out.get());
        check(std::u16string(out.get(), scan.units) == expected.units);
    }

    bool threw = false;
    try {
        const U16String fromRange = U16String::fromUtf8(input.get(), size);
        check(fromRange == expected.units);
    } catch (const ConversionError& e) {
        threw = true;
        check(e.position() == expected.errorOffset);
    }
    check(threw == !expected.ok);

    // The zero-terminated form stops at the first NUL, as the reference does.
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size > 0) std::memcpy(text.get(), data, size);
    text[size] = '\0';
    threw = false;
    try {
        const U16String fromText(text.get());
        check(fromText.size() == expected.units.size());
        check(fromText == expected.units);
    } catch (const ConversionError&) {
        threw = true;
    }
    check(threw == !expected.ok);
    return 0;
}
