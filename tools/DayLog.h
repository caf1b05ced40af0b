// The driver's day log as kvhost reads it: the lines that the library added
// while kvhost watched, not the thousands that came before. Every process on
// the machine writes to the same file, so kvhost remembers where the file
// ended and reads only what follows.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace kvhost {

// 1C_log_YYYY-MM-DD.log for the local date of `when` in the library's folder
// for it (/tmp/, or %TEMP% on Windows), as the library names it.
std::string dayLogPath(std::time_t when);

class DayLogCursor {
public:
    // Marks the end of the day's log as it is now.
    DayLogCursor();
    // The same for one given file, which it keeps to past midnight.
    explicit DayLogCursor(std::string path);

    // The whole lines ("stamp TAB text") added since the mark, oldest first,
    // and moves the mark behind them. A line still being written stays for
    // the next call. Across midnight the rest of the old day's file comes
    // first, then the new one from its start.
    std::vector<std::string> take();

    const std::string& path() const { return path_; }

private:
    std::string readFrom(const std::string& path, std::uint64_t& offset);

    std::string path_;
    std::uint64_t offset_ = 0;
    bool followsDay_ = true;
};

// The lines that tell of a failure: every line whose text contains "ERROR"
// (the library's failures, adb's failing commands among them) and the
// library's record of a terminal's error reply, "Has Error1: <code>".
bool isErrorLine(const std::string& line);
std::vector<std::string> errorLines(const std::vector<std::string>& lines);

// A log line for the screen: the TAB after the time stamp becomes two blanks.
std::string displayLine(const std::string& line);

}  // namespace kvhost
