// The test watchdog (tests/support/TestWatchdog.cpp) ends a test program
// whose test hangs, and with it every program that test started: the next
// run's kvterm on the same fixed address must be able to listen.
#include "TerminalFixture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <string>

namespace {

constexpr const char* kAddress = "127.0.0.112";

// The program `pid` runs, "" when it has ended.
std::string programOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string program;
    std::getline(in, program, '\0');
    return program;
}

TEST(TestWatchdog, EndsTheProgramsTheHangingTestStarted) {
    kvtest::TempDir dir;
    kvtest::RunResult run = kvtest::run(
        {"env", "KV_TEST_WATCHDOG_SECONDS=1", std::string("KV_HANGING_ADDRESS=") + kAddress,
         "KV_HANGING_DATA_DIR=" + (dir.path() / "first").string(), KV_HANGING_TEST_PROGRAM},
        kvtest::kRunTimeout);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("[watchdog] Hanging.StartsKvtermAndNeverEnds did not finish within 1 s"),
              std::string::npos)
        << run.err;
    std::size_t at = run.out.find("kvterm ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const pid_t first = static_cast<pid_t>(std::stol(run.out.substr(at + 7)));

    std::optional<kvtest::Kvterm> next;
    EXPECT_NO_THROW(next.emplace(kAddress, dir.path() / "second"));
    EXPECT_EQ(programOf(first), "") << "kvterm " << first << " still runs";
    // Without the watchdog's care the first kvterm would listen on for ever.
    if (programOf(first) == KVTERM_PATH) kill(first, SIGKILL);
}

}  // namespace
