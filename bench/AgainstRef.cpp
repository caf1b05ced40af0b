// Compiled against the other revision's headers, with its names moved aside
// by the build (utf, U16String and ConversionError become kvref_*).
#include "AgainstRef.h"

#include "U16String.h"
#include "utf.h"

namespace benchref {

std::size_t decode(const char* utf8, std::size_t bytes, char16_t* out) {
    const utf::Utf8Scan scan = utf::scanUtf8(utf8, bytes);
    utf::decodeUtf8(utf8, scan.bytes, out);
    return scan.units;
}

std::size_t encode(const char16_t* utf16, std::size_t units, char* out) {
    const utf::Utf16Scan scan = utf::scanUtf16(utf16, units);
    utf::encodeUtf16(utf16, scan.units, out);
    return scan.bytes;
}

std::size_t makeU16String(const char* utf8) {
    return U16String(utf8).size();
}

std::size_t makeUtf8String(const char16_t* utf16, std::size_t units) {
    return U16String::toUtf8(utf16, units).size();
}

}  // namespace benchref
