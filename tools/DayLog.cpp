#include "DayLog.h"

#include "SystemFiles.h"

#include <filesystem>
#include <fstream>
#include <utility>

namespace kvhost {

namespace {

std::uint64_t fileSize(const std::string& path) {
    std::error_code missing;
    const auto size = std::filesystem::file_size(std::filesystem::u8path(path), missing);
    return missing ? 0 : static_cast<std::uint64_t>(size);
}

// The text part of a log line: what follows the time stamp's TAB.
std::string textAfterStamp(const std::string& line) {
    std::size_t tab = line.find('\t');
    return tab == std::string::npos ? line : line.substr(tab + 1);
}

}  // namespace

std::string dayLogPath(std::time_t when) {
    // The library's own folder and local date: /tmp/ here, %TEMP% on Windows.
    std::tm local{};
    sysfiles::localTime(when, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return sysfiles::dayLogFolder() + "1C_log_" + date + ".log";
}

DayLogCursor::DayLogCursor() : path_(dayLogPath(std::time(nullptr))), offset_(fileSize(path_)) {}

DayLogCursor::DayLogCursor(std::string path)
    : path_(std::move(path)), offset_(fileSize(path_)), followsDay_(false) {}

std::string DayLogCursor::readFrom(const std::string& path, std::uint64_t& offset) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
    // A file that shrank was replaced or cut: all of it is new.
    if (size < offset) offset = 0;
    std::string bytes(static_cast<std::size_t>(size - offset), '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // Only whole lines: another process may be halfway through writing one.
    std::size_t end = bytes.rfind('\n');
    bytes.resize(end == std::string::npos ? 0 : end + 1);
    offset += bytes.size();
    return bytes;
}

std::vector<std::string> DayLogCursor::take() {
    std::string bytes = readFrom(path_, offset_);
    std::string today = followsDay_ ? dayLogPath(std::time(nullptr)) : path_;
    if (today != path_) {
        path_ = today;
        offset_ = 0;
        bytes += readFrom(path_, offset_);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = bytes.find('\n'); end != std::string::npos;
         start = end + 1, end = bytes.find('\n', start)) {
        lines.push_back(bytes.substr(start, end - start));
    }
    return lines;
}

bool isErrorLine(const std::string& line) {
    std::string text = textAfterStamp(line);
    return text.find("ERROR") != std::string::npos || text.rfind("Has Error1: ", 0) == 0;
}

std::vector<std::string> errorLines(const std::vector<std::string>& lines) {
    std::vector<std::string> errors;
    for (const std::string& line : lines) {
        if (isErrorLine(line)) errors.push_back(line);
    }
    return errors;
}

std::string displayLine(const std::string& line) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) return line;
    return line.substr(0, tab) + "  " + line.substr(tab + 1);
}

}  // namespace kvhost
