// The driver's day log as kvhost reads it: the lines that the library added
// while kvhost watched, not the thousands that came before. Every process on
// the machine writes to the same file (or, on Linux, an account that may not
// write to it to a file of its own beside it), so kvhost remembers where the
// file ended and reads only what follows.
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
    // Marks the end of the day's log as it is now: of the file that this
    // account's lines go to, which on Linux is the day's shared file, or the
    // account's own beside it while the shared one, made by another account,
    // refuses this one (see sysfiles::appendDayLogLine).
    DayLogCursor();
    // The same for one given file, which it keeps to past midnight.
    explicit DayLogCursor(std::string path);
    // The same for the day's shared file at `shared` and this account's own
    // beside it, kept to past midnight.
    static DayLogCursor ofDayFile(std::string shared);

    // The whole lines ("stamp TAB text") added since the mark, oldest first,
    // and moves the mark behind them. A line still being written stays for
    // the next call. Across midnight the rest of the old day's file comes
    // first, then the new one from its start.
    std::vector<std::string> take();

    // The file the lines came from: the one this account's lines go to.
    const std::string& path() const { return path_; }
    // Whether that is the account's own file, the day's shared one refusing it.
    bool inAccountsOwnFile() const { return followsAccount_ && path_ == own_.path; }

private:
    struct Mark {
        std::string path;
        std::uint64_t offset = 0;
        // The file's first bytes up to `offset` (a few at most): a file that
        // only grows keeps them, one made anew under the name does not.
        std::string head;
    };

    DayLogCursor(std::string shared, bool followsDay, bool followsAccount);
    void markDay(std::string shared, bool fromStart);
    std::string readNew();
    static std::string readFrom(Mark& mark);

    Mark shared_;
    Mark own_;
    std::string path_;
    bool followsDay_ = true;
    bool followsAccount_ = true;
};

// The lines that tell of a failure: every line whose text contains "ERROR"
// (the library's failures, adb's failing commands among them) and the
// library's record of a terminal's error reply, "Has Error1: <code>".
bool isErrorLine(const std::string& line);
std::vector<std::string> errorLines(const std::vector<std::string>& lines);

// A log line for the screen: the TAB after the time stamp becomes two blanks.
std::string displayLine(const std::string& line);

}  // namespace kvhost
