// The UTF-16 text type in which the component handles the host's texts.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

// Raised for invalid UTF-8 or malformed UTF-16; carries the offending position
// (bytes for UTF-8, units for UTF-16).
class ConversionError : public std::range_error {
public:
    ConversionError(const char* what, std::size_t position)
        : std::range_error(what), position_(position) {}
    std::size_t position() const noexcept { return position_; }

private:
    std::size_t position_;
};

class U16String : public std::u16string {
public:
    using std::u16string::u16string;
    U16String() = default;
    U16String(const std::u16string& other) : std::u16string(other) {}
    U16String(std::u16string&& other) noexcept : std::u16string(std::move(other)) {}

    // Decodes a zero-terminated UTF-8 text; throws ConversionError on invalid input.
    explicit U16String(const char* utf8);

    // The UTF-8 form, ending before the first zero byte; throws ConversionError
    // on malformed UTF-16.
    std::string toString() const;

    // The same two conversions without the intermediate string object.
    static U16String fromUtf8(const char* data, std::size_t size);
    static std::string toUtf8(const char16_t* data, std::size_t size);
};
