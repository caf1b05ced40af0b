// Ends a test program whose current test has run far longer than any test
// here needs. The component has no time limit of its own on a terminal that
// stays silent, so a fault that leaves it waiting would otherwise hold the
// whole suite until CTest gives up on it, without naming the test. The
// programs the test started go with it: a kvterm left listening would keep
// the next run's kvterm off its fixed address.
//
// KV_TEST_WATCHDOG_SECONDS changes the limit (slow runners: valgrind, an
// emulator); 0 turns the watchdog off.
#include "TestSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kDefaultLimitSeconds = 20;

// Lives until the process ends: the watching thread is never joined, so
// nothing it uses may be destroyed at exit.
struct WatchState {
    std::atomic<long long> deadlineMs{0};  // 0: no test running
    std::mutex nameMutex;
    std::string current;
};

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Watchdog : public testing::EmptyTestEventListener {
public:
    Watchdog(WatchState* state, int limitSeconds) : state_(state), limitSeconds_(limitSeconds) {}

    void OnTestStart(const testing::TestInfo& test) override {
        {
            std::lock_guard<std::mutex> lock(state_->nameMutex);
            state_->current = std::string(test.test_suite_name()) + "." + test.name();
        }
        state_->deadlineMs = nowMs() + limitSeconds_ * 1000LL;
    }

    void OnTestEnd(const testing::TestInfo&) override { state_->deadlineMs = 0; }

private:
    WatchState* state_;
    int limitSeconds_;
};

void watch(WatchState* state, int limitSeconds) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const long long deadline = state->deadlineMs.load();
        if (deadline == 0 || nowMs() < deadline) continue;
        std::lock_guard<std::mutex> lock(state->nameMutex);
        std::fprintf(stderr, "\n[watchdog] %s did not finish within %d s: stopped\n",
                     state->current.c_str(), limitSeconds);
        std::fflush(stderr);
        kvtest::endDescendants();
        std::_Exit(1);
    }
}

const bool g_installed = [] {
    const char* text = std::getenv("KV_TEST_WATCHDOG_SECONDS");
    const int limit = text != nullptr ? std::atoi(text) : kDefaultLimitSeconds;
    if (limit <= 0) return false;
    kvtest::adoptOrphanedDescendants();
    auto* state = new WatchState;
    testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(state, limit));
    std::thread(watch, state, limit).detach();
    return true;
}();

}  // namespace
