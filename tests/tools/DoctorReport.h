// `kvhost doctor` run through the real library, its report read check by
// check: "NAME<padded to 12> STATUS<padded to 5> FIGURE[. ADVICE]".
#pragma once

#include "TerminalFixture.h"
#include "TextChecks.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

// Doctor's limits for the kvhost runs of one test, so that a step that hangs
// fails the test in seconds: KV_TEST_DOCTOR_LIMITS, milliseconds for doctor's
// own connection, an adb command, adb start-server and each driver call. The
// port's 5 s stay; the others are long enough for a stand-in adb and for a
// driver call on loopback under the sanitizers.
class ShortDoctorLimits {
public:
    static constexpr const char* kVariable = "KV_TEST_DOCTOR_LIMITS";
    static constexpr const char* kLimits = "5000,2000,2000,2000";
    static constexpr const char* kInReport = "2 s";

    ShortDoctorLimits() { setenv(kVariable, kLimits, 1); }
    ~ShortDoctorLimits() { unsetenv(kVariable); }
    ShortDoctorLimits(const ShortDoctorLimits&) = delete;
    ShortDoctorLimits& operator=(const ShortDoctorLimits&) = delete;
};

struct DoctorReport {
    std::optional<int> exitStatus;
    std::string text;  // stdout
    std::string err;

    // The checks' names in the order printed.
    std::vector<std::string> checks() const {
        std::vector<std::string> names;
        for (const std::string& line : lines()) names.push_back(nameOf(line));
        return names;
    }
    // The whole line of a check, "" if it was not printed.
    std::string line(const std::string& check) const {
        for (const std::string& line : lines()) {
            if (nameOf(line) == check) return line;
        }
        return {};
    }
    // "ok", "FAIL" or "skip".
    std::string status(const std::string& check) const {
        std::string text = line(check);
        return text.empty() ? "(not printed)" : text.substr(13, text.find(' ', 13) - 13);
    }

private:
    static constexpr std::size_t kNameWidth = 12;

    static std::string nameOf(const std::string& line) {
        std::string name = line.substr(0, kNameWidth);
        return name.substr(0, name.find_last_not_of(' ') + 1);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> checkLines;
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos;
             start = end + 1, end = text.find('\n', start)) {
            std::string line = text.substr(start, end - start);
            if (line.size() > kNameWidth + 6 && line[0] != ' ' && line[kNameWidth] == ' ') {
                std::string word = line.substr(kNameWidth + 1, 5);
                if (word == "ok   " || word == "FAIL " || word == "skip ")
                    checkLines.push_back(line);
            }
        }
        return checkLines;
    }
};

// A variable of the environment for the test and the programs it starts, set
// or removed, restored at the end.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* present = std::getenv(name)) saved_ = present;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// The report with every number as "#": two runs of one case differ in their
// times, durations and counts of log lines, and in nothing else.
inline std::string maskNumbers(const std::string& text) {
    std::string masked;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] >= '0' && text[i] <= '9') {
            while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.' ||
                                       text[i] == ',' || text[i] == ':' || text[i] == '-')) {
                ++i;
            }
            masked += '#';
        } else {
            masked += text[i++];
        }
    }
    return masked;
}

// The report in English unless `language` says otherwise ("ru"; "" leaves
// the choice to kvhost, which reads the environment).
inline DoctorReport doctor(const std::string& address, std::vector<std::string> extra = {},
                           const std::string& language = "en") {
    std::vector<std::string> argv = {KVHOST_PATH, "--address", address, "doctor"};
    if (extra.empty()) extra = {"--library", KV_LIBRARY_FILE};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!language.empty()) argv.insert(argv.end(), {"--lang", language});
    RunResult run = kvtest::run(argv, kRunTimeout);
    return {run.status, run.out, run.err};
}

}  // namespace kvtest
