// What the utilities need from the operating system, one implementation per
// platform (posix/, win/): the day log's file and memory for large buffers.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace sysfiles {

// The folder of the day log with its trailing separator: "/tmp/", or the
// user's temporary folder on Windows. UTF-8.
std::string dayLogFolder();

// Appends `bytes` to the file at `path` (UTF-8) in a single write, creating
// it with the default permissions. Writers in other processes never tear a
// line apart; the file is never reached through a symbolic link, and the
// handle never leaks into a child process. False when it cannot be opened.
bool appendToFile(const std::string& path, const std::string& bytes) noexcept;

// Appends one day-log line, `stamp` TAB text LF in `line`, to the day's file
// at `path`. On Linux that file is shared by every account of the machine and
// belongs to the one that made it: when it is there but refuses this account,
// the line goes to the account's own file beside it instead, whose first line
// (stamped `stamp`) says why. False when the line went nowhere.
bool appendDayLogLine(const std::string& path, const std::string& stamp,
                      const std::string& line) noexcept;

// The account's own file beside the day's file at `path`, where its lines go
// while that one refuses it; `path` itself where the day's file is the
// account's own anyway (Windows).
std::string ownDayLogFile(const std::string& path);

// The file that appendDayLogLine would write this account's lines of the
// day's file at `path` to now: `path`, or ownDayLogFile(path).
std::string dayLogFileFor(const std::string& path);

// The local broken-down time of `when`, reentrant.
bool localTime(std::time_t when, std::tm* out) noexcept;

// Writes one day-log line made of `pieces` from the library's load and
// unload hooks, where the platform's loader holds its lock: on Windows only
// kernel calls, no allocation and no C runtime locks are allowed there.
void appendLoaderLine(const char* const* pieces, std::size_t count) noexcept;

// Memory straight from the system for buffers of a megabyte and more; null
// when refused. Pages cost only once they are touched, where the system
// allows it.
void* mapPages(std::size_t bytes) noexcept;
void unmapPages(void* data, std::size_t bytes) noexcept;
// Enlarges a block from mapPages to `newBytes`, keeping its content; the
// block may move. Null when refused, the old block then left as it was.
void* remapPages(void* data, std::size_t oldBytes, std::size_t newBytes) noexcept;
// Asks for huge pages over [data, data + bytes); a hint that may be ignored.
void adviseHugePages(void* data, std::size_t bytes) noexcept;

}  // namespace sysfiles
