/*
 * Writes typed values into the host's _tVariant records and reads text parameters out of them; a
 * null record is ignored throughout. Each setter stores a value and its type code. HostParams maps
 * parameter numbers, counted from 1, onto the host's array and rejects any number outside the
 * count the host gave. textPointer decides by type code whether a record holds text, and text,
 * scannedText and utf8 all build on it. Block sizes are counted in 64 bits and checked against
 * unsigned long before the host is asked for memory.
 */
#include "HostValues.h"

#include <limits>
#include <new>

#include "utf.h"

namespace hostvalue {

void setBool(_tVariant* value, bool flag) noexcept {
    if (value == nullptr) return;
    value->bVal = flag;
    value->vt = VTYPE_BOOL;
}

void setInt(_tVariant* value, std::int64_t number) noexcept {
    if (value == nullptr) return;
    value->llVal = number;
    value->vt = VTYPE_I8;
}

void setText(_tVariant* value, char16_t* text, std::uint32_t length) noexcept {
    if (value == nullptr) return;
    value->vt = VTYPE_PWSTR;
    value->pwstrVal = text;
    value->wstrLen = length;
}

void setTextType(_tVariant* value) noexcept {
    if (value != nullptr) value->vt = VTYPE_PWSTR;
}

void setTextPointer(_tVariant* value, char16_t* text) noexcept {
    if (value != nullptr) value->pwstrVal = text;
}

void setTextLength(_tVariant* value, std::uint32_t length) noexcept {
    if (value != nullptr) value->wstrLen = length;
}

char16_t** textPointerField(_tVariant* value) noexcept {
    return value == nullptr ? nullptr : &value->pwstrVal;
}

std::uint64_t textBlockBytes(std::size_t units) noexcept {
    // For example, 3 units need (3 + 1) * 2 = 8 bytes.
    return (std::uint64_t{units} + 1) * sizeof(char16_t);
}

std::optional<unsigned long> hostBlockSize(std::uint64_t bytes) noexcept {
    // Where unsigned long has 32 bits, a request of 4 GiB or more gives none.
    if (bytes > std::numeric_limits<unsigned long>::max()) return std::nullopt;
    return static_cast<unsigned long>(bytes);
}

}  // namespace hostvalue

_tVariant* HostParams::at(long number) const noexcept {
    // The host states how many records it passed; reading or writing past
    // them would touch memory that is not ours.
    if (parameters_ == nullptr || number < 1 || number > count_) return nullptr;
    return parameters_ + (number - 1);
}

bool HostParams::textPointer(long number, const char16_t** units) const noexcept {
    const _tVariant* value = at(number);
    if (value == nullptr) return false;
    // An empty value and a null text pointer both read as "", so callers get empty text rather
    // than no text.
    if (value->vt == VTYPE_EMPTY || (value->vt == VTYPE_PWSTR && value->pwstrVal == nullptr)) {
        *units = u"";
        return true;
    }
    if (value->vt != VTYPE_PWSTR) return false;
    *units = value->pwstrVal;
    return true;
}

std::optional<std::u16string_view> HostParams::text(long number) const noexcept {
    const char16_t* units = nullptr;
    if (!textPointer(number, &units)) return std::nullopt;
    // The view ends at the first zero unit.
    return std::u16string_view(units, utf::length16(units));
}

std::optional<HostParams::ScannedText> HostParams::scannedText(long number) const noexcept {
    ScannedText scanned;
    if (!textPointer(number, &scanned.units)) return std::nullopt;
    scanned.scan = utf::scanUtf16Terminated(scanned.units);
    return scanned;
}

namespace {

// A unit takes at most three bytes in UTF-8; past this the byte count would
// wrap round in a 32-bit size.
bool utf8FormFits(std::size_t units) {
    return units <= std::numeric_limits<std::size_t>::max() / 3;
}

}  // namespace

std::optional<std::string> HostParams::utf8(long number) const {
    auto units = text(number);
    if (!units) return std::nullopt;
    // A size that would overflow is thrown as bad_alloc; CallAsFunc's catch turns it into a false
    // result.
    if (!utf8FormFits(units->size())) throw std::bad_alloc();
    utf::Utf16Scan scan = utf::scanUtf16(units->data(), units->size());
    if (!scan.ok) return std::nullopt;
    // Fits a size: utf8FormFits allowed at most three bytes a unit.
    std::string out(static_cast<std::size_t>(scan.bytes), '\0');
    // The string is sized by the scan's byte count, so the scanned units encode into it exactly.
    utf::encodeUtf16(units->data(), scan.units, out.data());
    return out;
}
