// What the day log's tests share: reading files, matching stamped lines and
// finding a line of this process in the real day file.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "LogToFile.h"
#include "TestSystem.h"

namespace logtest {

inline std::filesystem::path pathOf(const std::string& utf8) {
    return std::filesystem::u8path(utf8);
}

inline std::string readFile(const std::string& path, std::size_t from = 0) {
    std::ifstream in(pathOf(path), std::ios::binary);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(from));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::size_t fileSize(const std::string& path) {
    std::error_code missing;
    const auto size = std::filesystem::file_size(pathOf(path), missing);
    return missing ? 0 : static_cast<std::size_t>(size);
}

// Matches `pattern`, where '#' stands for one ASCII digit, '?' for one
// lowercase hex digit and every other character for itself.
inline bool matches(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char t = text[i];
        const char p = pattern[i];
        if (p == '#') {
            if (t < '0' || t > '9') return false;
        } else if (p == '?') {
            if (!((t >= '0' && t <= '9') || (t >= 'a' && t <= 'f'))) return false;
        } else if (t != p) {
            return false;
        }
    }
    return true;
}

inline constexpr char kStamp[] = "####-##-## ##:##:##";

// A fresh folder of our own in the system's temporary folder, removed with
// its files at the end.
class ScratchFolder {
public:
    ScratchFolder() {
        static int counter = 0;
        std::error_code failed;
        const auto base = std::filesystem::temp_directory_path(failed);
        if (failed) return;
        const auto made = base / ("kv_logtest_" + std::to_string(kvtest::processId()) + "_" +
                                  std::to_string(++counter));
        if (std::filesystem::create_directory(made, failed)) path_ = made.u8string();
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(pathOf(path_), ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string uniqueMarker() {
    static int counter = 0;
    std::ostringstream m;
    m << "<kvtest:" << kvtest::processId() << ":" << std::time(nullptr) << ":" << ++counter << ">";
    return m.str();
}

// A line logged to the real day file, found by its marker.
struct Found {
    bool found = false;
    std::string stamp;
    std::string rest;  // what follows the marker on the line
};

template <class... Args>
Found logAndFind(const Args&... args) {
    const std::string path = LogToFile::getPath();
    const std::size_t before = fileSize(path);
    const std::string marker = uniqueMarker();
    LogToFile::log(marker.c_str(), args...);
    Found f;
    const std::string tail = readFile(path, before);
    std::istringstream lines(tail);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        if (line.compare(tab + 1, marker.size(), marker) != 0) continue;
        f.found = true;
        f.stamp = line.substr(0, tab);
        f.rest = line.substr(tab + 1 + marker.size());
    }
    return f;
}

}  // namespace logtest
