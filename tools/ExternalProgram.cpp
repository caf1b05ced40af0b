/*
 * Runs an external program under a time limit through runcmd, copies the outcome and both output
 * streams into a ProgramRun, and condenses that into one line for a report. The summary prefers
 * the runner's own error, then the last non-blank line of stderr, then of stdout, with a timeout,
 * signal or exit status as the fallback.
 */
#include "ExternalProgram.h"

#include "RunCommand.h"

#include <string>

namespace kvhost {

namespace {

// Trailing whitespace is skipped first, so "a\nb\n\n" gives "b"; text that is all whitespace gives
// an empty string.
std::string lastLine(const std::string& text) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return {};
    std::size_t start = text.find_last_of('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end - start + 1);
}

}  // namespace

std::string formatLimit(std::chrono::milliseconds limit) {
    // Not through the C library's formatting: the driver's SetLocale sets the
    // process's locale, whose decimal separator may be a comma.
    const long long ms = limit.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 keeps leading zeros: 2050 ms gives "050", trimmed to "05", so "2.05 s".
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text + " s";
}

std::string ProgramRun::summary() const {
    // Not started, or not waited for: what the runner says is the reason.
    if (!started || (!finished && !error.empty())) return error;
    std::string line = lastLine(err);
    if (line.empty()) line = lastLine(out);
    // The timeout comes first, so a program that printed and then hung is not read as having
    // ended.
    if (!finished) {
        std::string timeOut = "did not end within " + formatLimit(limit);
        return line.empty() ? timeOut : timeOut + " (its last line: \"" + line + "\")";
    }
    if (!line.empty()) return line;
    // A signal is named only when the program printed nothing.
    if (signal != 0) return std::string("ended by signal ") + std::to_string(signal);
    return "exit status " + std::to_string(exitStatus);
}

std::string findOnPath(const std::string& name) {
    return runcmd::findOnSearchPath(name);
}

ProgramRun runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    ProgramRun run;
    run.limit = limit;
    runcmd::Output output;
    const runcmd::Outcome outcome =
        runcmd::run(argv, static_cast<unsigned long>(limit.count()), &output);
    run.started = outcome.started;
    run.finished = outcome.ended;
    run.exitStatus = outcome.exitCode;
    run.signal = outcome.signal;
    run.error = outcome.error;
    run.out = std::move(output.out);
    run.err = std::move(output.err);
    return run;
}

}  // namespace kvhost
