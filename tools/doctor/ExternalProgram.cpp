/*
 * Runs an external program through runcmd and reports how it went: runProgram copies runcmd's
 * outcome and captured stdout and stderr into a ProgramRun, and summary later turns that record
 * into one report line in English or Russian.
 */
#include "ExternalProgram.h"

#include "RunCommand.h"

#include <string>

namespace kvhost {

namespace {

// The last line holding anything but spaces, tabs and line ends, with its trailing blanks dropped:
// "ok\nfail  \n\n" gives "fail"; text that is all blanks gives "".
std::string lastLine(const std::string& text) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return {};
    std::size_t start = text.find_last_of('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end - start + 1);
}

}  // namespace

std::string formatLimit(std::chrono::milliseconds limit) {
    return DoctorTexts(Language::english).limit(limit);
}

std::string ProgramRun::summary(Language language) const {
    const DoctorTexts texts(language);
    // Not started, or not waited for: what the runner says is the reason.
    if (!started || (!finished && !error.empty())) return error;
    std::string line = lastLine(err);
    if (line.empty()) line = lastLine(out);
    // Killed at the limit: the timeout comes first, with the last printed line after it when there
    // is one.
    if (!finished) {
        std::string timeOut = texts(Text::runTimedOut, {texts.limit(limit)});
        return line.empty() ? timeOut : texts(Text::runLastLine, {timeOut, line});
    }
    if (!line.empty()) return line;
    if (signal != 0) return texts(Text::runSignal, {std::to_string(signal)});
    return texts(Text::runExitStatus, {std::to_string(exitStatus)});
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
