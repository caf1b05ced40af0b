// kvsoak's verdicts on a run as a whole, shown failing where they must: a
// kvterm whose faults do not match the rate kvsoak asked for, on one object of
// four as well, a wrong outcome on the third object of four alone, a process
// that leaks 64 bytes per exchange or a little on rarer events, and a driver
// call that never returns. The soak's passing runs against the real library
// are the CTest entries KvsoakOneObject and KvsoakFourObjects.

#include "KvtermLines.h"
#include "TerminalFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A script that kvsoak starts in kvterm's place, with kvterm's arguments.
class KvtermWrapper {
public:
    explicit KvtermWrapper(const std::string& script, const std::string& shell = "/bin/sh") {
        kvtest::writeFile(path(), "#!" + shell + "\n" + script);
        fs::permissions(path(), fs::perms::owner_all);
    }

    fs::path path() const { return dir_.path() / "kvterm"; }

private:
    kvtest::TempDir dir_;
};

// kvterm with the rate of its --chaos replaced, so that it injects faults at
// another rate than the one kvsoak asked for; with `onlyAt`, only the kvterm
// that listens there.
class KvtermAtAnotherRate : public KvtermWrapper {
public:
    explicit KvtermAtAnotherRate(const std::string& rate, const std::string& onlyAt = "")
        : KvtermWrapper(std::string(R"(only=")") + onlyAt + R"("
listen= previous=
for argument; do
  [ "$previous" = --listen ] && listen=$argument
  previous=$argument
done
chaos=
for argument; do
  shift
  [ -n "$chaos" ] && { [ -z "$only" ] || [ "$listen" = "$only" ]; } &&
    argument="${argument%%:*}:)" + rate + R"("
  chaos=
  [ "$argument" = --chaos ] && chaos=1
  set -- "$@" "$argument"
done
exec ")" + std::string(KVTERM_PATH) + R"(" "$@"
)") {}
};

// kvsoak, with `environment` (NAME=VALUE) added to its own.
kvtest::RunResult soak(const std::vector<std::string>& options,
                       const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv;
    if (!environment.empty()) {
        argv.push_back("env");
        argv.insert(argv.end(), environment.begin(), environment.end());
    }
    argv.insert(argv.end(), {KVSOAK_PATH, "--library", KV_LIBRARY_FILE});
    argv.insert(argv.end(), options.begin(), options.end());
    return kvtest::run(argv, kvtest::kRunTimeout);
}

std::string allFaultNames() {
    std::string names;
    for (kvlines::FaultKind kind : kvlines::kFaultKinds) {
        names += std::string(names.empty() ? "" : ", ") + kvlines::faultName(kind);
    }
    return names;
}

TEST(KvsoakFaults, ARunWithoutFaultsFailsWhenFaultsWereAskedFor) {
    KvtermAtAnotherRate kvterm("0");
    kvtest::RunResult run = soak({"--exchanges", "100", "--rate", "0.3", "--address", "127.0.4.10",
                                  "--kvterm", kvterm.path().string()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("faults:              0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("wrong outcomes:      0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("object 1 (kvterm --chaos 4242:0.3): no " + allFaultNames() +
                           " fault in 100 exchanges"),
              std::string::npos)
        << run.err;
}

TEST(KvsoakFaults, FaultsAtRateZeroFail) {
    KvtermAtAnotherRate kvterm("0.3");
    kvtest::RunResult run = soak({"--exchanges", "100", "--rate", "0", "--address", "127.0.4.11",
                                  "--kvterm", kvterm.path().string()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // The outcomes themselves are right: kvsoak checks each against its line.
    EXPECT_NE(run.out.find("wrong outcomes:      0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("object 1 (kvterm --chaos 4242:0): "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" faults at rate 0"), std::string::npos) << run.err;
}

// A kvterm that injects 131 faults in 5,000 exchanges
// where 0.3 was asked has every kind of fault, but far too few of each.
TEST(KvsoakFaults, ATenthOfTheAskedRateFails) {
    KvtermAtAnotherRate kvterm("0.03");
    kvtest::RunResult run = soak({"--exchanges", "5000", "--rate", "0.3", "--address",
                                  "127.0.4.17", "--kvterm", kvterm.path().string()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("wrong outcomes:      0\n"), std::string::npos) << run.out;
    // Every kind occurred: the count against the rate alone catches it.
    EXPECT_EQ(run.err.find(" fault in "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("object 1 (kvterm --chaos 4242:0.3): fault counts off the rate 0.3 "
                           "in "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(" exchanges: hang-up-before-reply "), std::string::npos) << run.err;
}

// Four objects whose kvterms inject faults as asked, but for the third, which
// injects none: their sum has every kind at three quarters of the rate, yet
// the third object alone proves nothing.
TEST(KvsoakFaults, EachObjectIsJudgedAlone) {
    KvtermAtAnotherRate kvterm("0", "127.0.4.22");
    kvtest::RunResult run = soak({"--exchanges", "500", "--objects", "4", "--rate", "0.3",
                                  "--address", "127.0.4.20", "--kvterm", kvterm.path().string()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("wrong outcomes:      0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("object 3 (kvterm --chaos 4244:0.3): no " + allFaultNames() +
                           " fault in "),
              std::string::npos)
        << run.err;
    for (const char* other : {"object 1 ", "object 2 ", "object 4 "}) {
        EXPECT_EQ(run.err.find(other), std::string::npos) << run.err;
    }
}

// Four objects whose kvterms inject faults as asked, where the third's lines
// hide one fault that took the reply's place: that line reads as the request's
// own reply, so the driver's failure there is a wrong outcome, and in the
// third object alone. Only one line is changed, so that the faults kvsoak
// counts still match the rate and the wrong outcome alone fails the run.
TEST(KvsoakFaults, AWrongOutcomeOnALaterObjectFailsTheRun) {
    // kvterm keeps the PID that kvsoak stops it by; sed ends with its output.
    KvtermWrapper kvterm(std::string(R"(only=127.0.4.34
listen= previous=
for argument; do
  [ "$previous" = --listen ] && listen=$argument
  previous=$argument
done
[ "$listen" = "$only" ] || exec ")") + KVTERM_PATH + R"(" "$@"
exec ")" + KVTERM_PATH + R"(" "$@" > >(exec sed -u \
  '0,/ (not applied)$/s/^\(#[0-9]* \(0x[0-9a-f]*\) .*\) -> fault .* (not applied)$/\1 -> \2/')
)",
                         "/bin/bash");
    kvtest::RunResult run = soak({"--exchanges", "500", "--objects", "4", "--rate", "0.3",
                                  "--address", "127.0.4.32", "--kvterm", kvterm.path().string()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("wrong outcomes:      1\n"), std::string::npos) << run.out;
    const std::size_t third = run.err.find("kvsoak: object 3 (127.0.4.34), exchange ");
    ASSERT_NE(third, std::string::npos) << run.err;
    const std::string line = run.err.substr(third, run.err.find('\n', third) - third);
    // The call, kvterm's line as kvsoak read it, and what the driver said.
    EXPECT_NE(line.find(": WRONG: "), std::string::npos) << line;
    EXPECT_NE(line.find(" -> 0x"), std::string::npos) << line;
    EXPECT_NE(line.find("]: returned false with code "), std::string::npos) << line;
    for (const char* other :
         {"object 1 ", "object 2 ", "object 4 ", " fault in ", "off the rate"}) {
        EXPECT_EQ(run.err.find(other), std::string::npos) << run.err;
    }
}

// The size of the CTest soak, 500 exchanges per object, where the check must
// already see a leak of 64 bytes per exchange, on one thread and on four.
struct LeakCase {
    const char* name;
    const char* objects;
    const char* address;
};

void PrintTo(const LeakCase& c, std::ostream* out) {
    *out << c.name;
}

class KvsoakHeap : public testing::TestWithParam<LeakCase> {};

TEST_P(KvsoakHeap, ALeakOf64BytesPerExchangeFails) {
#ifdef KV_SANITIZED
    GTEST_SKIP() << "AddressSanitizer's allocator is not glibc's: the heap is not measured";
#endif
    const LeakCase& c = GetParam();
    kvtest::RunResult run = soak({"--exchanges", "500", "--objects", c.objects, "--address",
                                  c.address, "--leak-per-exchange", "64", "--kvterm", KVTERM_PATH});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("kvsoak: the heap grew by "), std::string::npos) << run.err;
    // Nothing else failed: the heap check alone caught it.
    EXPECT_NE(run.out.find("wrong outcomes:      0\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(" fault in "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("resident memory grew"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Kvsoak, KvsoakHeap,
                         testing::Values(LeakCase{"OneObject", "1", "127.0.4.12"},
                                         LeakCase{"FourObjects", "4", "127.0.4.13"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A library that leaks a little on an event rarer than an exchange stays
// under any allowance per exchange; from three fifths of the run on, the
// heap may grow by the fixed slack alone. Four objects of 500 exchanges, the
// CTest soak, have about 90 error replies and 450 connections after that
// point (a 160-byte and a 32-byte chunk each).
struct SlowLeakCase {
    const char* name;
    const char* setting;
    const char* address;
};

void PrintTo(const SlowLeakCase& c, std::ostream* out) {
    *out << c.name;
}

class KvsoakSlowLeak : public testing::TestWithParam<SlowLeakCase> {};

TEST_P(KvsoakSlowLeak, FailsFromThreeFifthsOn) {
#ifdef KV_SANITIZED
    GTEST_SKIP() << "AddressSanitizer's allocator is not glibc's: the heap is not measured";
#endif
    const SlowLeakCase& c = GetParam();
    kvtest::RunResult run =
        soak({"--exchanges", "500", "--objects", "4", "--address", c.address, "--kvterm",
              KVTERM_PATH},
             {std::string("LD_PRELOAD=") + KV_LEAK_SHIM, c.setting});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("kvsoak: the heap grew by "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" exchanges, over the limit of 4096 B: a leak, perhaps on an event "
                           "rarer than an exchange"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("wrong outcomes:      0\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(" fault in "), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Kvsoak, KvsoakSlowLeak,
    testing::Values(SlowLeakCase{"PerErrorReply", "KV_LEAK_PER_ERROR_REPLY=150", "127.0.4.24"},
                    SlowLeakCase{"PerConnection", "KV_LEAK_PER_CONNECTION=24", "127.0.4.28"}),
    [](const auto& info) { return std::string(info.param.name); });

// A terminal that keeps the driver waiting for its reply for an hour, with a
// keep-alive frame every second: the driver has no time limit of its own, so
// its call does not return. The soak's deadline ends the run and names it.
TEST(KvsoakDeadline, ACallThatNeverReturnsEndsTheRunAtTheDeadline) {
    KvtermWrapper kvterm(std::string("exec \"") + KVTERM_PATH + "\" \"$@\" --delay 3600000\n");
    kvtest::RunResult run = soak({"--exchanges", "100", "--deadline", "2", "--address",
                                  "127.0.4.18", "--kvterm", kvterm.path().string()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("kvsoak: the run did not end within its deadline of 2 s\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("kvsoak: object 1 (127.0.4.18), exchange 1: UploadTable has not "
                           "returned after "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("kvsoak: FAILED"), std::string::npos) << run.out;
}

}  // namespace
