// kvsoak's verdicts on a run as a whole, shown failing where they must: a
// kvterm whose faults do not match the rate kvsoak asked for, and a process
// that leaks 64 bytes per exchange. The soak's passing runs against the real
// library are the CTest entries KvsoakOneObject and KvsoakFourObjects.

#include "KvtermLines.h"
#include "TerminalFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// kvterm with the rate of its --chaos replaced, so that it injects faults at
// another rate than the one kvsoak asked for.
class KvtermAtAnotherRate {
public:
    explicit KvtermAtAnotherRate(const std::string& rate) {
        kvtest::writeFile(path(), std::string(R"(#!/bin/sh
chaos=
for argument; do
  shift
  [ -n "$chaos" ] && argument="${argument%%:*}:)") +
                                      rate + R"(" && chaos=
  [ "$argument" = --chaos ] && chaos=1
  set -- "$@" "$argument"
done
exec ")" + std::string(KVTERM_PATH) + R"(" "$@"
)");
        fs::permissions(path(), fs::perms::owner_all);
    }

    fs::path path() const { return dir_.path() / "kvterm"; }

private:
    kvtest::TempDir dir_;
};

kvtest::RunResult soak(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {KVSOAK_PATH, "--library", KV_LIBRARY_FILE};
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

}  // namespace
