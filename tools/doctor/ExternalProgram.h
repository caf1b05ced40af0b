// Runs another program (adb) without a shell, through the library's own runner
// (addin/RunCommand.h): an argument vector, its output captured, and a time
// limit after which it is ended with its process group (on Windows: the
// process).
#pragma once

#include "DoctorTexts.h"

#include <chrono>
#include <string>
#include <vector>

namespace kvhost {

struct ProgramRun {
    bool started = false;   // false: it could not be started; `error` says why
    bool finished = false;  // false: killed at the time limit, or when it could not be waited for
    int exitStatus = -1;    // when it exited normally
    int signal = 0;         // when a signal ended it
    std::chrono::milliseconds limit{0};
    std::string out;
    std::string err;
    std::string error;  // why it could not be started or waited for

    bool succeeded() const { return finished && signal == 0 && exitStatus == 0; }
    // One line for a report: the last non-empty line of stderr, else of
    // stdout, else how it ended. A program killed at its limit is reported as
    // such first: whatever it printed before is not why it failed.
    std::string summary(Language language = Language::english) const;
};

// A time limit as an English report says it: "10 s", "0.25 s".
std::string formatLimit(std::chrono::milliseconds limit);

// The full path of `name` found through PATH as the driver finds it (".exe"
// added on Windows), or "" when it is not there.
std::string findOnPath(const std::string& name);

// `argv[0]` must be a path (see findOnPath). The program's input is the
// null device. It is waited for, not its output: a server that it leaves
// behind (adb's) may keep the pipes open long after.
ProgramRun runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace kvhost
