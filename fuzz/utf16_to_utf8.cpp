// UTF-16 to UTF-8: scanUtf16/encodeUtf16, U16String::toUtf8 and toString
// against the plain reference encoder of the tests, and the one-pass scan of
// a zero-terminated text against the length and the scan. The input's bytes are read
// as native 16-bit units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "U16String.h"
#include "utf.h"
#include "utf_reference.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t n = size / 2;
    std::unique_ptr<char16_t[]> units(new char16_t[n == 0 ? 1 : n]);
    if (n > 0) std::memcpy(units.get(), data, n * 2);
    const ref::Encoded expected = ref::encode(std::u16string(units.get(), n));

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

    // The one-pass scan of a zero-terminated text says what the length and
    // the scan of that many units say.
    std::unique_ptr<char16_t[]> terminated(new char16_t[n + 1]);
    if (n > 0) std::memcpy(terminated.get(), units.get(), n * 2);
    terminated[n] = 0;
    const std::size_t length = utf::length16(terminated.get());
    const utf::Utf16Scan ofLength = utf::scanUtf16(terminated.get(), length);
    const utf::Utf16Scan onePass = utf::scanUtf16Terminated(terminated.get());
    check(onePass.ok == ofLength.ok);
    if (onePass.ok) {
        check(onePass.units == ofLength.units && onePass.bytes == ofLength.bytes);
    } else {
        check(onePass.errorOffset == ofLength.errorOffset);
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
