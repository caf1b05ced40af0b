#include "DayLog.h"

#include "DayLogName.h"
#include "SystemFiles.h"

#include <algorithm>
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

// Enough of a day log's start to tell it from another: its first line's
// time stamp and the beginning of its text.
constexpr std::uint64_t kHeadBytes = 64;

// The first bytes of `in`, up to `upTo` and kHeadBytes at most.
std::string firstBytes(std::ifstream& in, std::uint64_t upTo) {
    std::string head(static_cast<std::size_t>(std::min(upTo, kHeadBytes)), '\0');
    in.clear();
    in.seekg(0);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    in.clear();
    return head;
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
    return sysfiles::dayLogFolder() + daylogname::fileName(local);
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
    shared_ = {std::move(shared), 0, {}};
    own_ = {std::move(own), 0, {}};
    if (!fromStart) {
        for (Mark* mark : {&shared_, &own_}) {
            std::ifstream in(std::filesystem::u8path(mark->path), std::ios::binary);
            mark->offset = fileSize(mark->path);
            mark->head = firstBytes(in, mark->offset);
        }
    }
    path_ = followsAccount_ ? sysfiles::dayLogFileFor(shared_.path) : shared_.path;
}

std::string DayLogCursor::readFrom(Mark& mark) {
    std::ifstream in(std::filesystem::u8path(mark.path), std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
    // A file that shrank, or one made anew since the mark (the day's file
    // removed, and made again by the next line), was replaced or cut: all of
    // it is new, however far it has grown.
    if (size < mark.offset || firstBytes(in, mark.head.size()) != mark.head) {
        mark.offset = 0;
        mark.head.clear();
    }
    std::string bytes(static_cast<std::size_t>(size - mark.offset), '\0');
    in.seekg(static_cast<std::streamoff>(mark.offset));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // Only whole lines: another process may be halfway through writing one.
    std::size_t end = bytes.rfind('\n');
    bytes.resize(end == std::string::npos ? 0 : end + 1);
    mark.offset += bytes.size();
    if (mark.head.size() < kHeadBytes) mark.head = firstBytes(in, mark.offset);
    return bytes;
}

// Both files move on. While the shared file refuses this account, the
// library sends its lines to the account's own file, and the shared file is
// somebody else's, with their lines. Once it takes the account again
// (removed and made anew by the next line, or its mode changed), the lines go
// back there, and those that went to the account's own file meanwhile came
// before them.
std::string DayLogCursor::readNew() {
    std::string shared = readFrom(shared_);
    if (!followsAccount_) {
        path_ = shared_.path;
        return shared;
    }
    std::string own = readFrom(own_);
    if (sysfiles::dayLogFileFor(shared_.path) == own_.path) {
        path_ = own_.path;
        return own;
    }
    path_ = shared_.path;
    return own + shared;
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
