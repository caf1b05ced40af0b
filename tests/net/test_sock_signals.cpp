// A signal that lands while SockBase is blocked must not turn into a failure:
// the host process may use signals of its own.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "SockBase.h"
#include "loopback.h"

using loopback::connectLink;
using loopback::kNoLimit;
using loopback::Link;
using loopback::text;
using loopback::writeAll;

namespace {

std::atomic<int> g_signalsHandled{0};

void countSignal(int) {
    g_signalsHandled.fetch_add(1);
}

// Installs a SIGUSR1 handler without SA_RESTART, so blocking calls in the
// thread it hits come back with EINTR.
class InterruptingHandler {
public:
    InterruptingHandler() {
        struct sigaction action {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        installed_ = ::sigaction(SIGUSR1, &action, &previous_) == 0;
    }
    ~InterruptingHandler() {
        if (installed_) ::sigaction(SIGUSR1, &previous_, nullptr);
    }
    bool installed() const { return installed_; }

private:
    struct sigaction previous_ {};
    bool installed_ = false;
};

// The scheduler state letter of one thread of this process ('S': asleep in
// the kernel), or 0 when it cannot be read.
char threadState(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return 0;
    return line[close + 2];
}

// Runs `blockingCall` on a second thread, signals that thread several times
// while it sleeps in the kernel, then lets `release` end the wait.
void interruptWhileBlocked(const std::function<void()>& blockingCall,
                           const std::function<void()>& release) {
    InterruptingHandler handler;
    ASSERT_TRUE(handler.installed());
    const int handledAtStart = g_signalsHandled.load();
    std::atomic<long> tid{0};
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        tid.store(static_cast<long>(::syscall(SYS_gettid)));
        blockingCall();
        finished.store(true);
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (tid.load() == 0) std::this_thread::yield();
    for (int round = 0; round < 3; ++round) {
        // Wait (bounded) until the worker is asleep inside its call.
        while (threadState(tid.load()) != 'S' && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        const int before = g_signalsHandled.load();
        ASSERT_EQ(::pthread_kill(worker.native_handle(), SIGUSR1), 0);
        while (g_signalsHandled.load() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    EXPECT_FALSE(finished.load()) << "the call gave up on a signal";
    release();
    worker.join();
    EXPECT_GE(g_signalsHandled.load() - handledAtStart, 3);
}

TEST(SockSignal, InterruptedReceiveKeepsWaitingForTheData) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.70", link));
    unsigned char buffer[4] = {};
    int result = -2;
    interruptWhileBlocked([&] { result = link.client.recv(buffer, 4, kNoLimit); },
                          [&] { writeAll(link.peer.get(), "data"); });
    EXPECT_EQ(result, 4);
    EXPECT_EQ(text(buffer, 4), "data");
    EXPECT_EQ(link.client.errorCode, 0);
    EXPECT_NE(link.client.handle, -1);
}

TEST(SockSignal, InterruptedReceiveAnyKeepsWaiting) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.71", link));
    unsigned char buffer[8] = {};
    int result = -2;
    interruptWhileBlocked([&] { result = link.client.recvAny(buffer, sizeof buffer); },
                          [&] { writeAll(link.peer.get(), "any"); });
    EXPECT_EQ(result, 3);
    EXPECT_EQ(text(buffer, 3), "any");
    EXPECT_EQ(link.client.errorCode, 0);
}

TEST(SockSignal, InterruptedWaitGoesOnUntilTheDataArrives) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.72", link));
    bool ready = false;
    interruptWhileBlocked([&] { ready = link.client.waitForRecieveData(10000); },
                          [&] { writeAll(link.peer.get(), "w"); });
    EXPECT_TRUE(ready);
    EXPECT_EQ(link.client.errorCode, 0);
}

// Signals keep coming, ten in each limit, for twenty limits: a wait that
// began again whole after each one would outlast them all, and one that took
// a signal for the end would stop early.
TEST(SockSignal, InterruptedWaitKeepsItsLimit) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    constexpr int kLimitMs = 500;
    constexpr auto kSignalEvery = milliseconds(kLimitMs / 10);
    constexpr auto kSignalsFor = milliseconds(kLimitMs * 20);
    // Far inside the signals' run, far beyond the limit: no timing noise,
    // even under an emulator, comes near it.
    constexpr long long kBoundMs = kLimitMs * 8;

    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.75", link));
    InterruptingHandler handler;
    ASSERT_TRUE(handler.installed());
    const int handledAtStart = g_signalsHandled.load();
    std::atomic<bool> finished{false};
    bool ready = true;
    long long tookMs = 0;
    std::thread worker([&] {
        const auto start = steady_clock::now();
        ready = link.client.waitForRecieveData(kLimitMs);
        tookMs = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
        finished.store(true);
    });
    const auto stopSignalling = steady_clock::now() + kSignalsFor;
    while (!finished.load() && steady_clock::now() < stopSignalling) {
        std::this_thread::sleep_for(kSignalEvery);
        if (!finished.load()) {
            EXPECT_EQ(::pthread_kill(worker.native_handle(), SIGUSR1), 0);
        }
    }
    worker.join();

    EXPECT_FALSE(ready);
    EXPECT_EQ(link.client.errorCode, -21);
    EXPECT_GE(g_signalsHandled.load() - handledAtStart, 2)
        << "too few signals came during the wait";
    // The wait's own clock counts whole milliseconds.
    EXPECT_GE(tookMs, kLimitMs - 5) << "ended before its limit";
    EXPECT_LT(tookMs, kBoundMs) << "the signals stretched a limit of " << kLimitMs << " ms";
    EXPECT_NE(link.client.handle, -1);
}

TEST(SockSignal, InterruptedLargeSendCarriesOnWithTheRest) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.74", link));
    // Far more than the socket buffers hold: the send sleeps until the peer
    // reads, and each signal cuts it short after part of the data went out.
    std::string data(8u << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    int result = -2;
    std::string received;
    interruptWhileBlocked(
        [&] {
            result = link.client.send(reinterpret_cast<unsigned char*>(data.data()),
                                      static_cast<unsigned int>(data.size()), kNoLimit);
        },
        [&] {
            // Bounded: a sender that gave up must fail the test, not hang it.
            timeval limit{5, 0};
            ::setsockopt(link.peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char buffer[65536];
            while (received.size() < data.size()) {
                const ssize_t n = ::recv(link.peer.get(), buffer, sizeof buffer, 0);
                if (n <= 0) break;
                received.append(buffer, static_cast<std::size_t>(n));
            }
        });
    EXPECT_EQ(result, static_cast<int>(data.size()));
    EXPECT_TRUE(received == data);
    EXPECT_EQ(link.client.errorCode, 0);
    EXPECT_NE(link.client.handle, -1);
}

TEST(SockSignal, InterruptedAcceptKeepsWaiting) {
    SockBase server;
    ASSERT_TRUE(server.create(0, 0, "127.0.0.73", false, IPPROTO_TCP, 1));
    ASSERT_TRUE(server.bind_s());
    ASSERT_TRUE(server.listen_s(4));
    ASSERT_TRUE(server.getSockName());
    const unsigned short port = ntohs(server.sockAddr.sin_port);

    SockBase session;
    SockBase client;
    bool accepted = false;
    interruptWhileBlocked(
        [&] { accepted = session.accept_s(server.handle); },
        [&] {
            ASSERT_TRUE(client.create(0, port, "127.0.0.73", false, IPPROTO_TCP, 1));
            ASSERT_TRUE(client.connect_s());
        });
    EXPECT_TRUE(accepted);
    EXPECT_EQ(session.errorCode, 0);
    EXPECT_NE(session.handle, -1);
}

}  // namespace
