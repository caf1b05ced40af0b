// UTF-8 to UTF-16: scanUtf8/decodeUtf8 and both U16String constructors
// against the plain one-character-at-a-time reference decoder of the tests.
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
    // An exactly-sized copy, so that any read past the end is caught.
    std::unique_ptr<char[]> input(new char[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(input.get(), data, size);
    const ref::Decoded expected =
        ref::decode(std::string(reinterpret_cast<const char*>(data), size));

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
