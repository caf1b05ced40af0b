// The two time helpers of the socket unit: this project's own on POSIX
// systems, the kernel's on Windows, where the wrapper's limits rely on them
// just the same.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "SockBase.h"

namespace {

// How far the tick count may trail the time that really passed: the POSIX
// count is read from the monotonic clock and loses only the part of a
// millisecond; Windows' own moves in steps of the system timer (about 16 ms;
// wine's trails by a few).
#if defined(_WIN32)
constexpr int kTickStepMs = 16;
#else
constexpr int kTickStepMs = 1;
#endif

TEST(TickCount, NeverStepsBackwards) {
    std::uint32_t previous = GetTickCount();
    for (int i = 0; i < 100000; ++i) {
        const std::uint32_t now = GetTickCount();
        // Unsigned difference, as the socket's limits use it: a step back would
        // show as a difference near 2^32.
        ASSERT_LT(static_cast<std::uint32_t>(now - previous), 1000u) << i;
        previous = now;
    }
}

TEST(TickSleep, PausesAtLeastTheRequestedTime) {
    for (const int ms : {0, 1, 20}) {
        const auto start = std::chrono::steady_clock::now();
        const std::uint32_t tickStart = GetTickCount();
        Sleep(ms);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(ms)) << ms;
        EXPECT_LT(elapsed, std::chrono::milliseconds(ms + 2000)) << ms;
        EXPECT_GE(static_cast<int>(GetTickCount() - tickStart), ms - kTickStepMs) << ms;
    }
}

}  // namespace
