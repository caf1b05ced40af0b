// The day log: one line per call appended to /tmp/1C_log_YYYY-MM-DD.log, or,
// when that file belongs to another account and refuses this one, to the
// account's own /tmp/1C_log_YYYY-MM-DD.uidN.log beside it.
//
// Logging never fails the caller: a line that cannot be written is dropped.
// Numbers are formatted without the C locale, which the host may change.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "U16String.h"

class LogToFile {
public:
    template <class... Args>
    static void log(const Args&... args) noexcept {
        try {
            std::string body;
            (append(body, args), ...);
            writeLine(body);
        } catch (...) {
            // An allocation failure loses this line; the caller carries on.
        }
    }

    static std::string getPath();
    static std::string getCurrentDateTime(const std::string& mode);

    // Appends "<stamp>\t<body>\n" to the file at `path`; false if it could not
    // be opened. Never follows a symbolic link at `path`.
    static bool appendLine(const std::string& path, const std::string& stamp,
                           const std::string& body) noexcept;

private:
    static std::string makeLine(const std::string& stamp, const std::string& body);
    static void writeLine(const std::string& body) noexcept;

    static void append(std::string& out, const char* text);
    static void append(std::string& out, const std::string& bytes) { out += bytes; }
    static void append(std::string& out, const U16String& text);
    static void appendSigned(std::string& out, long long value);
    static void appendUnsigned(std::string& out, unsigned long long value);
    static void appendPointer(std::string& out, const void* pointer);

    template <class T>
    static void append(std::string& out, const T& value) {
        if constexpr (std::is_same_v<T, char*>) {
            append(out, static_cast<const char*>(value));
        } else if constexpr (std::is_same_v<T, bool>) {
            appendUnsigned(out, value ? 1u : 0u);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            appendSigned(out, value);
        } else if constexpr (std::is_integral_v<T>) {
            appendUnsigned(out, value);
        } else if constexpr (std::is_pointer_v<T>) {
            appendPointer(out, reinterpret_cast<const void*>(value));
        } else if constexpr (std::is_array_v<T>) {
            append(out, static_cast<const char*>(value));
        } else {
            static_assert(std::is_pointer_v<T>, "LogToFile::log: unsupported argument type");
        }
    }
};
