// Running another program with a time limit, one implementation per platform
// (posix/, win/): adb for the component's USB route, and the same runs for
// kvhost's doctor, so that both end a hung adb the same way.
#pragma once

#include <string>
#include <vector>

namespace runcmd {

// adb's limits. A hung adb (a stuck server, a bad USB device) would
// otherwise hold Open, and the host's window with it, for good. The first
// start of adb's server takes a few seconds, and longer on a slow machine.
inline constexpr unsigned long kAdbStartServerMs = 30000;
inline constexpr unsigned long kAdbCommandMs = 10000;

// How long a program ended at its limit is waited for after the kill. One
// that is not gone by then (stuck in the kernel, or held by a debugger) is
// left behind rather than holding the caller for good.
inline constexpr unsigned long kEndedProgramWaitMs = 5000;

struct Outcome {
    bool started = false;  // false: not found on the search path, or not startable
    // false: it ran past its limit, or could not be waited for (`error` says
    // why), and was ended.
    bool ended = false;
    // Ended by the runner, but still there kEndedProgramWaitMs after: no
    // longer waited for.
    bool leftBehind = false;
    // Ended, but collected by someone else before the runner could (a host
    // that ignores SIGCHLD, or whose handler waits for any child): `status`
    // is then -1, and says nothing about how it went.
    bool reapedElsewhere = false;
    unsigned long processId = 0;  // once started
    // The value a log shows: the raw wait status on POSIX systems (what the C
    // library's system() gives: 127 << 8 for a program not found), the
    // program's exit code on Windows (9009 for one not found, what Windows'
    // command interpreter reports).
    int status = -1;
    int exitCode = -1;  // when it exited by itself
    int signal = 0;     // POSIX: the signal that ended it
    // Why it did not start (with the system's error number), or why it could
    // not be waited for.
    std::string error;
};

// What a run printed, when the caller wants it.
struct Output {
    std::string out;
    std::string err;
};

// The file of `program` in a folder that PATH names, with ".exe" added on
// Windows; "" when there is none. Only absolute folders count: an empty or
// relative entry would let the current folder supply the program. A folder
// of that name is passed over.
std::string findOnSearchPath(const std::string& program);

// Runs `argv`: argv[0] is the program, found with findOnSearchPath unless it
// holds a folder separator, the rest its arguments. Its input is the null
// device, its output goes to `output` when given and is thrown away
// otherwise (its three standard streams are open even when the caller's
// are closed), and it inherits no other descriptor or handle. Waits at most
// `limitMs` for it to end; past that it is ended (on POSIX systems its
// whole process group) and `ended` is false. The program is waited for, not
// its output: a server it leaves behind (adb's) may hold the pipes for long.
// On POSIX systems the child is made without a copy of the caller's memory
// (vfork), which a host of some gigabytes may not be granted.
Outcome run(const std::vector<std::string>& argv, unsigned long limitMs, Output* output) noexcept;

}  // namespace runcmd

// Runs one of the component's adb command lines ("adb start-server", "adb
// forward ...") with its limit, and logs how a failed one went: "<command
// line> ERROR result: <status>" (see Outcome::status), "<command line> ERROR
// did not end within N s" for one that ran past its limit and was ended,
// "<command line> ERROR <Outcome::error>" for one that could not be started
// or waited for, and after either of the last two, for one left behind,
// "<command line> ERROR process <id> still running 5 s after it was ended;
// no longer waited for". One that ended but whose status the host took is
// not a failure as far as anyone can tell: "<command line> ended; its exit
// status was taken by the host process, which reaps its children itself".
void runAdbCommandLine(const char* commandLine) noexcept;
