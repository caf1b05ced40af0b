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

DayLogCursor::DayLogCursor() : DayLogCursor(dayLogPath(std::time(nullptr)), true, true) {}

DayLogCursor::DayLogCursor(std::string path) : DayLogCursor(std::move(path), false, false) {}

DayLogCursor DayLogCursor::ofDayFile(std::string shared) {
    return DayLogCursor(std::move(shared), false, true);
}

DayLogCursor::DayLogCursor(std::string shared, bool followsDay, bool followsAccount)
    : followsDay_(followsDay), followsAccount_(followsAccount) {
    markDay(std::move(shared), false);
}

void DayLogCursor::markDay(std::string shared, bool fromStart) {
    std::string own = sysfiles::ownDayLogFile(shared);
    // Where the account's own file is the day's file (Windows), there is one.
    if (own == shared) followsAccount_ = false;
    shared_ = {std::move(shared), 0};
    own_ = {std::move(own), 0};
    if (!fromStart) {
        shared_.offset = fileSize(shared_.path);
        own_.offset = fileSize(own_.path);
    }
    path_ = followsAccount_ ? sysfiles::dayLogFileFor(shared_.path) : shared_.path;
}

std::string DayLogCursor::readFrom(Mark& mark) {
    std::ifstream in(std::filesystem::u8path(mark.path), std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
    // A file that shrank was replaced or cut: all of it is new.
    if (size < mark.offset) mark.offset = 0;
    std::string bytes(static_cast<std::size_t>(size - mark.offset), '\0');
    in.seekg(static_cast<std::streamoff>(mark.offset));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // Only whole lines: another process may be halfway through writing one.
    std::size_t end = bytes.rfind('\n');
    bytes.resize(end == std::string::npos ? 0 : end + 1);
    mark.offset += bytes.size();
    return bytes;
}

// Both files move on, but only one holds this account's lines: its own once
// anything went there, as the library sends them there while the shared file
// refuses it; the shared file is then somebody else's, with their lines.
std::string DayLogCursor::readNew() {
    std::string shared = readFrom(shared_);
    if (!followsAccount_) {
        path_ = shared_.path;
        return shared;
    }
    std::string own = readFrom(own_);
    if (!own.empty() || sysfiles::dayLogFileFor(shared_.path) == own_.path) {
        path_ = own_.path;
        return own;
    }
    path_ = shared_.path;
    return shared;
}

std::vector<std::string> DayLogCursor::take() {
    std::string bytes = readNew();
    if (followsDay_) {
        std::string today = dayLogPath(std::time(nullptr));
        if (today != shared_.path) {
            markDay(std::move(today), true);
            bytes += readNew();
        }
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
