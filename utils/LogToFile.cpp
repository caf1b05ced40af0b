/*
 * Builds day-log lines as stamp, tab, body and newline, and hands them to sysfiles for the dated
 * file in sysfiles::dayLogFolder, which may divert them to the account's own file. Each writing
 * path catches every exception, so logging never throws into its caller; numbers are formatted
 * with std::to_chars, which ignores the locale.
 */
#include "LogToFile.h"

#include <charconv>
#include <cstdint>
#include <ctime>

#include "DayLogName.h"
#include "SystemFiles.h"

namespace {

std::string formatNow(const char* pattern) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // When local time cannot be had the text is empty, so getPath then names "1C_log_.log".
    if (!sysfiles::localTime(now, &local)) return {};
    char buffer[128];
    // strftime returns 0 when the result exceeds 128 bytes, which also gives an empty string.
    std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, n);
}

}  // namespace

std::string LogToFile::getCurrentDateTime(const std::string& mode) {
    // Any mode other than "now" or "date" yields an empty string.
    if (mode == "now") return formatNow("%Y-%m-%d %X");
    if (mode == "date") return formatNow(daylogname::kDateFormat);
    return {};
}

std::string LogToFile::getPath() {
    return sysfiles::dayLogFolder() + daylogname::fileName(getCurrentDateTime("date"));
}

std::string LogToFile::makeLine(const std::string& stamp, const std::string& body) {
    std::string line;
    line.reserve(stamp.size() + body.size() + 2);
    line += stamp;
    line += '\t';
    line += body;
    line += '\n';
    return line;
}

bool LogToFile::appendLine(const std::string& path, const std::string& stamp,
                           const std::string& body) noexcept {
    try {
        return sysfiles::appendToFile(path, makeLine(stamp, body));
    } catch (...) {
        return false;
    }
}

void LogToFile::writeLine(const std::string& body) noexcept {
    try {
        // The stamp is read before the path, so a line written at midnight may
        // carry the old day's time and land in the new day's file.
        std::string stamp = getCurrentDateTime("now");
        sysfiles::appendDayLogLine(getPath(), stamp, makeLine(stamp, body));
    } catch (...) {
    }
}

void LogToFile::append(std::string& out, const char* text) {
    if (text != nullptr) out += text;
}

void LogToFile::append(std::string& out, const U16String& text) {
    try {
        out += text.toString();
    } catch (const ConversionError&) {
        out += "<malformed UTF-16>";
    }
}

void LogToFile::appendSigned(std::string& out, long long value) {
    // 24 characters hold any 64-bit value; the longest, -9223372036854775808, takes 20.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void LogToFile::appendUnsigned(std::string& out, unsigned long long value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void LogToFile::appendPointer(std::string& out, const void* pointer) {
    if (pointer == nullptr) {
        // A null pointer prints as "0", not "0x0"; any other pointer prints in lowercase hex, so
        // 4096 prints as 0x1000.
        out += '0';
        return;
    }
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer,
                                reinterpret_cast<std::uintptr_t>(pointer), 16);
    out += "0x";
    out.append(buffer, result.ptr);
}
