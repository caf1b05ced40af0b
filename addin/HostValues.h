// Reading and writing the host's value records. Nothing else in the component
// touches a _tVariant's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host_api.h"
#include "utf.h"

namespace hostvalue {

void setBool(_tVariant* value, bool flag) noexcept;
void setInt(_tVariant* value, std::int64_t number) noexcept;
// Type code 22 with `text` (may be null after a refused allocation) and its
// length in UTF-16 units.
void setText(_tVariant* value, char16_t* text, std::uint32_t length) noexcept;
void setTextType(_tVariant* value) noexcept;
void setTextPointer(_tVariant* value, char16_t* text) noexcept;
void setTextLength(_tVariant* value, std::uint32_t length) noexcept;
char16_t** textPointerField(_tVariant* value) noexcept;

// Bytes of a host block for a text of `units` UTF-16 units and its closing
// zero. Counted in 64 bits: in a 32-bit size_t the product wraps round from
// 2 Gi - 1 units on.
std::uint64_t textBlockBytes(std::size_t units) noexcept;

// A block size as the host's memory manager takes it, an unsigned long: 32
// bits on Windows and on 32-bit Linux. None for a larger block, which cannot
// be asked for: cut short, the request would give a block smaller than what
// is written into it.
std::optional<unsigned long> hostBlockSize(std::uint64_t bytes) noexcept;

}  // namespace hostvalue

// The parameters of one call, numbered from 1 as the driver methods name them.
class HostParams {
public:
    HostParams(_tVariant* parameters, long count) noexcept
        : parameters_(parameters), count_(count) {}

    // The record of parameter `number`, or null when the host passed fewer.
    _tVariant* at(long number) const noexcept;

    // A text parameter. The type code decides, since a value of another type
    // would otherwise be read as a pointer: text (22) gives its units up to
    // the first zero unit; a null text pointer or an empty value (0) gives the
    // empty text; anything else gives no text.
    std::optional<std::u16string_view> text(long number) const noexcept;

    // The same parameter with its scan (utf::scanUtf16Terminated), the text
    // read once: for a table of tens of megabytes, finding its end and
    // checking it are one pass.
    struct ScannedText {
        const char16_t* units = u"";
        utf::Utf16Scan scan;
    };
    std::optional<ScannedText> scannedText(long number) const noexcept;

    // The same parameter as UTF-8; no text also for malformed UTF-16.
    std::optional<std::string> utf8(long number) const;

private:
    // The text pointer of a text parameter (see text()), empty text as "";
    // false for no text.
    bool textPointer(long number, const char16_t** units) const noexcept;

    _tVariant* parameters_;
    long count_;
};
