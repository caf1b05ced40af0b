// A test program whose one test starts kvterm and then waits for ever, as a
// test does whose driver call never returns. The watchdog's own test runs it
// (WatchdogTest.cpp) with KV_HANGING_ADDRESS, KV_HANGING_DATA_DIR and a short
// watchdog limit; it is not a CTest entry itself.
#include "TerminalFixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

TEST(Hanging, StartsKvtermAndNeverEnds) {
    const char* address = std::getenv("KV_HANGING_ADDRESS");
    const char* dataDir = std::getenv("KV_HANGING_DATA_DIR");
    ASSERT_NE(address, nullptr);
    ASSERT_NE(dataDir, nullptr);
    kvtest::Kvterm kvterm(address, dataDir);
    std::printf("kvterm %d listening\n", static_cast<int>(kvterm.process().pid()));
    std::fflush(stdout);
    for (;;) pause();
}

}  // namespace
