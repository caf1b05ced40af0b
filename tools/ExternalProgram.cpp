#include "ExternalProgram.h"

#include "RunCommand.h"

#include <cstdio>

namespace kvhost {

namespace {

std::string lastLine(const std::string& text) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return {};
    std::size_t start = text.find_last_of('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end - start + 1);
}

}  // namespace

std::string formatLimit(std::chrono::milliseconds limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000);
    return text;
}

std::string ProgramRun::summary() const {
    if (!started) return error;
    std::string line = lastLine(err);
    if (line.empty()) line = lastLine(out);
    if (!finished) {
        std::string timeOut = "did not end within " + formatLimit(limit);
        return line.empty() ? timeOut : timeOut + " (its last line: \"" + line + "\")";
    }
    if (!line.empty()) return line;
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
