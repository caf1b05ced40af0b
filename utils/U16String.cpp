#include "U16String.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "SystemFiles.h"
#include "utf.h"

namespace {

// Tables of tens of megabytes make results of that size. Fresh memory of
// that size (glibc maps it anew for every allocation above 32 MB) is faulted
// in page by page, which costs far more than the conversion; ask for huge
// pages on the part of our own buffer that covers whole 2 MB pages. A hint
// only: nothing changes if the system declines it.
void adviseLargeBuffer(void* data, std::size_t bytes) noexcept {
    constexpr std::size_t kWorthIt = std::size_t{8} << 20;
    if (bytes >= kWorthIt) sysfiles::adviseHugePages(data, bytes);
}

// Fills `target` (empty) with the UTF-16 form of the UTF-8 bytes: scan, then
// decode into a result of exactly the scanned size.
void assignUtf8(std::u16string& target, const char* data, std::size_t size) {
    const utf::Utf8Scan scan = utf::scanUtf8(data, size);
    if (!scan.ok) throw ConversionError("invalid UTF-8 sequence", scan.errorOffset);
    if (scan.units == 0) return;
    target.reserve(scan.units);
    adviseLargeBuffer(target.data(), scan.units * sizeof(char16_t));
    target.resize(scan.units);
    utf::decodeUtf8(data, scan.bytes, target.data());
}

}  // namespace

U16String::U16String(const char* utf8) {
    assignUtf8(*this, utf8, std::strlen(utf8));
}

std::string U16String::toString() const {
    return toUtf8(data(), size());
}

U16String U16String::fromUtf8(const char* data, std::size_t size) {
    U16String result;
    assignUtf8(result, data, size);
    return result;
}

std::string U16String::toUtf8(const char16_t* data, std::size_t size) {
    const utf::Utf16Scan scan = utf::scanUtf16(data, size);
    if (!scan.ok) throw ConversionError("malformed UTF-16 sequence", scan.errorOffset);
    std::string result;
    if (scan.bytes == 0) return result;
    if (scan.bytes > result.max_size()) throw std::bad_alloc();
    const std::size_t bytes = static_cast<std::size_t>(scan.bytes);
    result.reserve(bytes);
    adviseLargeBuffer(result.data(), bytes);
    result.resize(bytes);
    utf::encodeUtf16(data, scan.units, result.data());
    return result;
}
