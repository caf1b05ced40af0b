// The two time helpers of the socket unit.

#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "SockBase.h"

namespace {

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

TEST(TickCount, FollowsTheMonotonicClockInMilliseconds) {
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &now), 0);
    const std::uint32_t expected = static_cast<std::uint32_t>(now.tv_sec) * 1000u +
                                   static_cast<std::uint32_t>(now.tv_nsec / 1000000);
    EXPECT_LT(static_cast<std::uint32_t>(GetTickCount() - expected), 1000u);
}

TEST(TickSleep, PausesAtLeastTheRequestedTime) {
    for (const int ms : {0, 1, 20}) {
        const auto start = std::chrono::steady_clock::now();
        const std::uint32_t tickStart = GetTickCount();
        Sleep(ms);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(ms)) << ms;
        EXPECT_LT(elapsed, std::chrono::milliseconds(ms + 2000)) << ms;
        EXPECT_GE(static_cast<std::uint32_t>(GetTickCount() - tickStart),
                  static_cast<std::uint32_t>(ms) - (ms > 0 ? 1u : 0u))
            << ms;
    }
}

}  // namespace
