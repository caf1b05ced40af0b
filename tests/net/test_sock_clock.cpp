// The wrapper's clock, checked exactly: each send and receive below runs
// against scripted socket calls on a clock the script moves, so a bound is
// either met to the millisecond or missed, on any machine.
//
// The socket's own limit (SO_SNDTIMEO, SO_RCVTIMEO) is 1500 ms. A signal cuts
// a blocking call short; the wrapper must then wait, in the same direction,
// only for what is left of the limit counted from the moment bytes last moved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptedCalls.h"
#include "SockBase.h"
#include "SockErrors.h"

using scripted::Call;
using scripted::failed;
using scripted::interrupted;
using scripted::received;
using scripted::sent;
using scripted::waited;
using sockcalls::Outcome;
using sockcalls::Readiness;

namespace {

constexpr unsigned kLimitMs = 1500;
constexpr unsigned kNoLimit = 0xFFFFFFFFu;
constexpr bool kToRead = false;
constexpr bool kToWrite = true;

// A socket made and connected against the script.
class ScriptedSocket : public ::testing::Test {
protected:
    void SetUp() override {
        scripted::play({});
        ASSERT_TRUE(socket.create(0, 9004, "10.0.0.2", false, IPPROTO_TCP, 1));
        ASSERT_TRUE(socket.connect_s());
    }
    // Plays `steps` from `start` with both limits at kLimitMs.
    void play(std::vector<scripted::Step> steps, std::uint32_t start = 1000) {
        scripted::play(std::move(steps), start, kLimitMs, kLimitMs);
        start_ = start;
    }
    std::uint32_t elapsed() const { return scripted::now() - start_; }
    void expectGivenUp(int code) {
        EXPECT_EQ(socket.errorCode, code);
        EXPECT_EQ(socket.handle, -1);
        EXPECT_EQ(scripted::closes(), 1);
    }

    SockBase socket;
    unsigned char buffer[64] = {};
    std::uint32_t start_ = 0;
};

// One signal at 0.9 x the limit: the wait after it is for the last tenth,
// for reading, and the receive ends at the limit itself.
TEST_F(ScriptedSocket, ASignalLeavesAReceiveOnlyWhatIsLeftOfItsLimit) {
    play({interrupted(Call::receive, 1350), waited(kToRead, 150, Readiness::timedOut, 150)});
    EXPECT_EQ(socket.recv(buffer, 5, kNoLimit), 0);
    EXPECT_EQ(elapsed(), kLimitMs);
    EXPECT_EQ(scripted::stepsLeft(), 0u);
    expectGivenUp(sockerr::kReadWaitTimedOut);
}

TEST_F(ScriptedSocket, ASignalLeavesASendOnlyWhatIsLeftOfItsLimit) {
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    play({interrupted(Call::send, 1350), waited(kToWrite, 150, Readiness::timedOut, 150)});
    EXPECT_EQ(socket.send(data, 8, kNoLimit), -1);
    EXPECT_EQ(elapsed(), kLimitMs);
    EXPECT_EQ(scripted::stepsLeft(), 0u);
    expectGivenUp(sockerr::kWriteWaitTimedOut);
}

TEST_F(ScriptedSocket, ASignalLeavesAReceiveOfAnyLengthOnlyWhatIsLeft) {
    play({interrupted(Call::receive, 900), waited(kToRead, 600, Readiness::ready, 200),
          received("any")});
    EXPECT_EQ(socket.recvAny(buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "any");
    EXPECT_EQ(socket.errorCode, 0);
    EXPECT_EQ(scripted::stepsLeft(), 0u);
}

// The count runs from the last byte that moved, not from the call's start:
// a terminal that trickles its reply while the thread takes signals is
// waited for as long as bytes keep coming.
TEST_F(ScriptedSocket, AReceiveCountsItsStallFromTheLastByteThatArrived) {
    play({received("abc", 1000), received("de", 1400), interrupted(Call::receive, 1400),
          waited(kToRead, 100, Readiness::ready, 60), received("fgh", 30)});
    EXPECT_EQ(socket.recv(buffer, 8, kNoLimit), 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "abcdefgh");
    EXPECT_EQ(socket.errorCode, 0);
    EXPECT_EQ(scripted::stepsLeft(), 0u);
}

TEST_F(ScriptedSocket, ASendCountsItsStallFromTheLastByteThatWentOut) {
    unsigned char data[30] = {};
    play({sent(10, 1000), sent(10, 1400), interrupted(Call::send, 1400),
          waited(kToWrite, 100, Readiness::ready, 60), sent(10, 30)});
    EXPECT_EQ(socket.send(data, 30, kNoLimit), 30);
    EXPECT_EQ(socket.errorCode, 0);
    EXPECT_EQ(scripted::wire().size(), 30u);
    EXPECT_EQ(scripted::stepsLeft(), 0u);
}

// Signal after signal, each wait takes only what is left; the last
// millisecond is waited for, and none after it.
TEST_F(ScriptedSocket, SignalAfterSignalTheLimitStaysWhereItWas) {
    struct Case {
        const char* name;
        bool sending;
    };
    for (const Case& c : {Case{"receive", false}, Case{"send", true}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Call call = c.sending ? Call::send : Call::receive;
        play({interrupted(call, 500), waited(c.sending, 1000, Readiness::interrupted, 300),
              waited(c.sending, 700, Readiness::interrupted, 699),
              waited(c.sending, 1, Readiness::ready, 0), interrupted(call, 1)});
        unsigned char data[4] = {};
        if (c.sending) {
            EXPECT_EQ(socket.send(data, 4, kNoLimit), -1);
        } else {
            EXPECT_EQ(socket.recv(buffer, 4, kNoLimit), 0);
        }
        EXPECT_EQ(elapsed(), kLimitMs);
        EXPECT_EQ(scripted::stepsLeft(), 0u);
        expectGivenUp(c.sending ? sockerr::kWriteWaitTimedOut : sockerr::kReadWaitTimedOut);
    }
}

// The edges: a signal one millisecond before the limit leaves a wait of one
// millisecond; a signal at the limit leaves none. Also across the clock's
// wrap, which the unsigned differences take in their stride.
TEST_F(ScriptedSocket, TheLimitsEdgeIsExact) {
    struct Case {
        const char* name;
        std::uint32_t start;
        std::uint32_t signalAt;
        bool waits;
    };
    const Case cases[] = {
        {"one before", 1000, kLimitMs - 1, true},
        {"at the limit", 1000, kLimitMs, false},
        {"one before, across the wrap", 0xFFFFFF00u, kLimitMs - 1, true},
        {"at the limit, across the wrap", 0xFFFFFF00u, kLimitMs, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<scripted::Step> steps{interrupted(Call::receive, c.signalAt)};
        if (c.waits) steps.push_back(waited(kToRead, 1, Readiness::timedOut, 1));
        play(steps, c.start);
        EXPECT_EQ(socket.recv(buffer, 5, kNoLimit), 0);
        EXPECT_EQ(elapsed(), kLimitMs);
        EXPECT_EQ(scripted::stepsLeft(), 0u);
        expectGivenUp(sockerr::kReadWaitTimedOut);
    }
}

// A socket with no limit of its own simply tries again after a signal.
TEST_F(ScriptedSocket, WithoutALimitASignalIsRetriedAtOnce) {
    scripted::play({interrupted(Call::receive, 5000), received("ok", 10)}, 1000, 0, 0);
    EXPECT_EQ(socket.recv(buffer, 2, kNoLimit), 2);
    EXPECT_EQ(socket.errorCode, 0);
    EXPECT_EQ(scripted::stepsLeft(), 0u);
}

// A call that no signal interrupts costs nothing more: the socket's limit is
// not even asked for.
TEST_F(ScriptedSocket, AnUninterruptedCallNeverAsksForTheLimit) {
    unsigned char data[5] = {};
    play({sent(5, 10), received("hello", 20)});
    EXPECT_EQ(socket.send(data, 5, kNoLimit), 5);
    EXPECT_EQ(socket.recv(buffer, 5, kNoLimit), 5);
    EXPECT_EQ(scripted::limitQueries(), 0);
}

// The system's own verdicts pass through as they are: a send the system gave
// up (keep-alive or user timeout) stays told apart from the silence limit.
TEST_F(ScriptedSocket, ASendTheSystemGaveUpIsMarkedSo) {
    unsigned char data[5] = {};
    play({failed(Call::send, Outcome::systemTimedOut)});
    EXPECT_EQ(socket.send(data, 5, kNoLimit), -1);
    EXPECT_TRUE(socket.systemTimedOut());
    expectGivenUp(sockerr::kSendFailed);
}

// The wrapper's own timed wait keeps its limit through signals too.
TEST_F(ScriptedSocket, AnInterruptedWaitForDataKeepsItsLimit) {
    play({waited(kToRead, 1500, Readiness::interrupted, 900),
          waited(kToRead, 600, Readiness::timedOut, 600)});
    EXPECT_FALSE(socket.waitForRecieveData(1500));
    EXPECT_EQ(elapsed(), 1500u);
    EXPECT_EQ(socket.errorCode, sockerr::kReadWaitTimedOut);
    EXPECT_EQ(scripted::stepsLeft(), 0u);
}

}  // namespace
