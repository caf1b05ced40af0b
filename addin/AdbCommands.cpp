/*
 * Runs one adb command line, given as a single blank-separated string, as a child process with a
 * time limit, and logs every outcome except a clean exit with status zero. words() splits the line
 * into arguments, and adbLimits() picks the limit: the longer start-server limit when the second
 * word is "start-server", the command limit otherwise. seconds() turns those limits into log text.
 * After the run the function logs one of four cases: the program never started, it outlived its
 * limit, its exit status was taken by the host, or it ended with a nonzero status. No exception
 * leaves the function; a caught one ends in the status -1 line.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LogToFile.h"
#include "RunCommand.h"

namespace {

struct AdbLimits {
    unsigned long startServerMs = runcmd::kAdbStartServerMs;
    unsigned long commandMs = runcmd::kAdbCommandMs;
};

AdbLimits adbLimits() {
    AdbLimits limits;
#ifdef KV_TEST_SEAMS
    // Test builds only: lets a test see a hung adb ended in a moment.
    if (const char* text = std::getenv("KV_TEST_ADB_LIMITS_MS")) {
        char* rest = nullptr;
        const unsigned long startServer = std::strtoul(text, &rest, 10);
        // The variable must read "start,command" in milliseconds; for example "200,500" gives 200
        // ms for start-server and 500 ms for anything else. A missing comma or a zero keeps both
        // defaults.
        if (*rest == ',' && startServer > 0) {
            const unsigned long command = std::strtoul(rest + 1, nullptr, 10);
            if (command > 0) limits = {startServer, command};
        }
    }
#endif
    return limits;
}

// Seconds as the log says them, without the C library's formatting, whose
// decimal separator follows the locale the host may set: "30", "0.25".
std::string seconds(unsigned long ms) {
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 keeps the fraction's leading zeros: 5 ms gives "1005", then "005". A value
        // of 250 ms gives "250", cut to "25", so the text reads "0.25".
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        // Never past the end: ms % 1000 is nonzero here, so at least one digit is not '0'.
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text;
}

// The component's own fixed texts: words separated by single blanks.
std::vector<std::string> words(const char* commandLine) {
    std::vector<std::string> argv;
    for (const char* p = commandLine; *p != 0;) {
        const char* end = std::strchr(p, ' ');
        if (end == nullptr) end = p + std::strlen(p);
        // Doubled blanks give empty words, which are dropped: "adb  devices" yields {"adb",
        // "devices"}.
        if (end != p) argv.emplace_back(p, end);
        // At the final word, p stops on the terminator instead of stepping past it, which ends the
        // loop.
        p = *end == 0 ? end : end + 1;
    }
    return argv;
}

}  // namespace

void runAdbCommandLine(const char* commandLine) noexcept {
    int status = -1;
    try {
        const std::vector<std::string> argv = words(commandLine);
        if (!argv.empty()) {
            const AdbLimits limits = adbLimits();
            // The words are compared exactly, so "adb start-server" gets the start-server limit
            // and "adb devices" gets the command limit.
            const unsigned long limitMs = argv.size() > 1 && argv[1] == "start-server"
                                              ? limits.startServerMs
                                              : limits.commandMs;
            const runcmd::Outcome outcome = runcmd::run(argv, limitMs, nullptr);
            // Not found on the search path keeps the status system() gave.
            if (!outcome.started && outcome.status == -1 && !outcome.error.empty()) {
                LogToFile::log(commandLine, " ERROR ", outcome.error);
                return;
            }
            if (outcome.started && !outcome.ended) {
                if (outcome.error.empty()) {
                    LogToFile::log(commandLine, " ERROR did not end within ", seconds(limitMs), " s");
                } else {
                    LogToFile::log(commandLine, " ERROR ", outcome.error);
                }
                if (outcome.leftBehind) {
                    LogToFile::log(commandLine, " ERROR process ", outcome.processId, " still running ",
                                   seconds(runcmd::kEndedProgramWaitMs),
                                   " s after it was ended; no longer waited for");
                }
                return;
            }
            if (outcome.reapedElsewhere) {
                LogToFile::log(commandLine,
                               " ended; its exit status was taken by the host process, which reaps "
                               "its children itself");
                return;
            }
            status = outcome.status;
        }
    } catch (...) {
    }
    // Reached with -1 when the line held no words or an exception was caught. Status 0 logs
    // nothing.
    if (status != 0) LogToFile::log(commandLine, " ERROR result: ", status);
}
