// UTF-16 to UTF-8: scanUtf16/encodeUtf16, U16String::toUtf8 and toString
// against a plain encoder written from the rules. The input's bytes are read
// as native 16-bit units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "U16String.h"
#include "utf.h"

namespace {

struct Encoded {
    bool ok = true;
    std::size_t errorOffset = 0;
    std::string bytes;
};

void put(std::string& out, std::uint32_t cp) {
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

// Every unit is validated; the result is the encoding up to its first zero byte.
Encoded reference(const char16_t* u, std::size_t n) {
    Encoded e;
    std::string all;
    for (std::size_t i = 0; i < n;) {
        const std::uint32_t a = u[i];
        if (a >= 0xD800 && a <= 0xDBFF) {
            if (i + 1 == n) break;  // a trailing high surrogate is dropped
            const std::uint32_t b = u[i + 1];
            if (b < 0xDC00 || b > 0xDFFF) {
                e.ok = false;
                e.errorOffset = i;
                return e;
            }
            put(all, 0x10000 + ((a - 0xD800) << 10) + (b - 0xDC00));
            i += 2;
        } else if (a >= 0xDC00 && a <= 0xDFFF) {
            e.ok = false;
            e.errorOffset = i;
            return e;
        } else {
            put(all, a);
            ++i;
        }
    }
    e.bytes = all.substr(0, all.find('\0'));
    return e;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t n = size / 2;
    std::unique_ptr<char16_t[]> units(new char16_t[n == 0 ? 1 : n]);
    if (n > 0) std::memcpy(units.get(), data, n * 2);
    const Encoded expected = reference(units.get(), n);

    const utf::Utf16Scan scan = utf::scanUtf16(units.get(), n);
    check(scan.ok == expected.ok);
    if (scan.ok) {
        check(scan.bytes == expected.bytes.size());
        std::unique_ptr<char[]> out(new char[scan.bytes == 0 ? 1 : scan.bytes]);
        utf::encodeUtf16(units.get(), scan.units, out.get());
        check(std::string(out.get(), scan.bytes) == expected.bytes);
    } else {
        check(scan.errorOffset == expected.errorOffset);
    }

    bool threw = false;
    try {
        check(U16String::toUtf8(units.get(), n) == expected.bytes);
    } catch (const ConversionError& e) {
        threw = true;
        check(e.position() == expected.errorOffset);
    }
    check(threw == !expected.ok);

    threw = false;
    try {
        const U16String text(std::u16string(units.get(), n));
        check(text.toString() == expected.bytes);
    } catch (const ConversionError&) {
        threw = true;
    }
    check(threw == !expected.ok);
    return 0;
}
