// kvhost as the host that runs adb: through the driver's USB route and
// through doctor, watched by strace. Every adb must be made without a copy of
// the host's memory (vfork, or clone with CLONE_VM and CLONE_VFORK), which a
// host of some gigabytes may not be granted, and must start with its three
// standard streams open, also when the host's own are closed. Runs in a
// private network namespace, where 127.0.0.1:9004 is nobody's.

#include "AdbStandIn.h"
#include "ChildProcess.h"
#include "StreamRecordingAdb.h"
#include "TerminalFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvtest::SearchPath;
using kvtest::StreamRecordingAdb;
using kvtest::TempDir;

// From strace's record of the calls that make processes and of execve: for
// each process that became `program`, the call that made it (both halves of
// a call that another process interrupted, joined).
std::vector<std::string> callsThatMade(const std::string& trace, const std::string& program) {
    std::map<std::string, std::string> unfinished;  // process -> the first half
    std::map<std::string, std::string> madeBy;      // process -> the call
    std::vector<std::string> became;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string process = line.substr(0, blank);
        // strace pads the process number to a width of its own.
        std::string call = line.substr(line.find_first_not_of(' ', blank));
        const std::size_t cut = call.find(" <unfinished ...>");
        if (cut != std::string::npos) {
            unfinished[process] = call.substr(0, cut);
            continue;
        }
        if (call.rfind("<... ", 0) == 0) {
            const std::size_t resumed = call.find(" resumed>");
            if (resumed == std::string::npos) continue;
            call = unfinished[process] + call.substr(resumed + 9);
        }
        const std::size_t result = call.rfind("= ");
        if (result == std::string::npos) continue;
        const std::string value = call.substr(result + 2);
        if (call.rfind("vfork(", 0) == 0 || call.rfind("fork(", 0) == 0 ||
            call.rfind("clone(", 0) == 0 || call.rfind("clone3(", 0) == 0) {
            madeBy[value] = call;
        } else if (call.rfind("execve(\"" + program + "\"", 0) == 0 && value == "0") {
            became.push_back(process);
        }
    }
    std::vector<std::string> calls;
    for (const std::string& process : became) {
        calls.push_back(madeBy.count(process) != 0 ? madeBy[process] : "(not seen)");
    }
    return calls;
}

bool sharesTheCallersMemory(const std::string& call) {
    return call.rfind("vfork(", 0) == 0 ||
           (call.find("CLONE_VM") != std::string::npos && call.find("CLONE_VFORK") != std::string::npos);
}

struct HostCase {
    const char* name;
    const char* command;  // kvhost's
    bool hostStreamsClosed;
    // What adb's 0 to 2 are: the null device, or the pipes doctor reads.
    const char* streams[3];
    std::size_t runs;  // 0: at least one
};

class KvhostRunningAdb : public testing::TestWithParam<HostCase> {};

TEST_P(KvhostRunningAdb, MakesEachAdbWithoutCopyingItselfAndWithItsStreamsOpen) {
    const HostCase& c = GetParam();
    const std::string strace = kvtest::run({"/bin/sh", "-c", "command -v strace"}, kvtest::kRunTimeout).out;
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/test.sh installs it)";
    StreamRecordingAdb adb;
    SearchPath path(SearchPath::before(adb.dir()));
    TempDir work;
    const std::string trace = (work.path() / "trace").string();
    std::vector<std::string> argv = {strace.substr(0, strace.find('\n')), "-f", "-qq", "-e",
                                     "trace=vfork,fork,clone,clone3,execve", "-e", "signal=none",
                                     "-o", trace};
    // The shell closes kvhost's streams and then becomes kvhost.
    if (c.hostStreamsClosed) {
        for (const char* word : {"/bin/sh", "-c", "exec \"$@\" <&- >&- 2>&-", "sh"}) argv.push_back(word);
    }
    for (const char* word : {KVHOST_PATH, "--library", KV_LIBRARY_FILE, "--address", "USB", c.command}) {
        argv.push_back(word);
    }
    const kvtest::RunResult run = kvtest::run(argv, kvtest::kRunTimeout);
    ASSERT_TRUE(run.status.has_value());

    const std::vector<std::string> made = callsThatMade(kvtest::readFile(trace), adb.dir() + "/adb");
    const std::vector<StreamRecordingAdb::Run> runs = adb.runs();
    if (c.runs != 0) {
        EXPECT_EQ(runs.size(), c.runs);
    } else {
        EXPECT_FALSE(runs.empty());
    }
    EXPECT_EQ(made.size(), runs.size()) << "strace: " << run.err;
    for (const std::string& call : made) EXPECT_TRUE(sharesTheCallersMemory(call)) << call;
    for (const StreamRecordingAdb::Run& adbRun : runs) {
        for (int fd = 0; fd < 3; ++fd) {
            EXPECT_EQ(adbRun.streams[fd], c.streams[fd]) << adbRun.arguments << ", descriptor " << fd;
        }
        EXPECT_EQ(adbRun.others, "") << adbRun.arguments;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, KvhostRunningAdb,
    testing::Values(
        HostCase{"DriverRoute", "test", false, {"/dev/null", "/dev/null", "/dev/null"}, 3},
        HostCase{"DriverRouteWithTheHostsStreamsClosed", "test", true,
                 {"/dev/null", "/dev/null", "/dev/null"}, 3},
        HostCase{"DoctorWithTheHostsStreamsClosed", "doctor", true, {"/dev/null", "pipe:", "pipe:"}, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
