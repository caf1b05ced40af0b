// The link's keep-alive ceiling and its failures at the start of an
// exchange, checked exactly: the component's own code runs against scripted
// socket calls on a clock the script moves (tests/net/ScriptedCalls.h).
//
// The figures come from the test build's KV_TEST_LINK_TIMINGS: a silence
// limit of 1500 ms and a ceiling of 2500 ms on a reply of keep-alives alone,
// counted from the moment the request has gone out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AddInNative.h"
#include "Protocol.h"
#include "ScriptedCalls.h"
#include "SubstituteHost.h"

using scripted::Call;
using scripted::failed;
using scripted::received;
using scripted::sent;
using sockcalls::Outcome;

namespace {

constexpr unsigned kLimitMs = 1500;
const std::string kKeepAlive("\x54\x00\x00\x00\x00", 5);
const std::string kCleared("\x40\x00\x00\x00\x00", 5);
const char kCeilingLine[] =
    "ERROR no reply from the terminal: only keep-alives arrived for 2500 ms; the connection is "
    "closed";

class LinkClock : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KV_TEST_LINK_TIMINGS", "30,10,3,60000,1500,2500", 1);
        std::strcpy(link.address, "10.0.0.2");
        scripted::play({});
        ASSERT_TRUE(link.open());
        log.mark();
    }
    void TearDown() override { ::unsetenv("KV_TEST_LINK_TIMINGS"); }

    // ClearTable's request: its header and its empty payload.
    static std::vector<scripted::Step> request(std::uint32_t takesMs = 0) {
        return {sent(5), sent(0, takesMs)};
    }
    bool clearTable(std::vector<scripted::Step> steps) {
        scripted::play(std::move(steps), 5000, kLimitMs, kLimitMs);
        return link.sendCommand(protocol::CMD_CLEAR, nullptr, 0, nullptr);
    }
    std::size_t errorLines() const {
        std::size_t count = 0;
        for (const std::string& line : log.lines()) count += line.rfind("ERROR", 0) == 0;
        return count;
    }

    CAddInNative link;
    kvtest::DayLog log;
};

// Keep-alives alone up to one millisecond short of the ceiling are waited
// through; the one that arrives at the ceiling ends the exchange.
TEST_F(LinkClock, KeepAlivesAloneEndTheExchangeExactlyAtTheCeiling) {
    std::vector<scripted::Step> steps = request();
    for (int i = 0; i < 4; ++i) steps.push_back(received(kKeepAlive, 600));
    steps.push_back(received(kKeepAlive, 99));  // 2499 ms after the request
    steps.push_back(received(kKeepAlive, 1));   // 2500 ms
    EXPECT_FALSE(clearTable(steps));
    EXPECT_EQ(scripted::stepsLeft(), 0u);
    EXPECT_EQ(link.lastError, 2);
    EXPECT_EQ(link.socket.handle, -1);
    EXPECT_EQ(log.count(kCeilingLine), 1u);
    EXPECT_EQ(errorLines(), 1u);
}

// The ceiling holds only over keep-alives: the reply's own header ends its
// hold even when it comes after the ceiling.
TEST_F(LinkClock, AReplyThatComesAfterTheCeilingIsTaken) {
    std::vector<scripted::Step> steps = request();
    for (int i = 0; i < 4; ++i) steps.push_back(received(kKeepAlive, 600));
    steps.push_back(received(kCleared, 1400));  // 3800 ms after the request
    EXPECT_TRUE(clearTable(steps));
    EXPECT_EQ(scripted::stepsLeft(), 0u);
    EXPECT_EQ(link.socket.handle, 7);
    EXPECT_EQ(errorLines(), 0u);
}

// The ceiling counts from the moment the request has gone out: an upload
// that took far longer than the ceiling, then keep-alives for less than it,
// is served.
TEST_F(LinkClock, TheCeilingCountsFromTheEndOfTheRequest) {
    const std::string payload(100, 'x');
    std::vector<scripted::Step> steps{sent(5), sent(50, 1400), sent(50, 1400)};
    for (int i = 0; i < 4; ++i) steps.push_back(received(kKeepAlive, 600));
    steps.push_back(received(kCleared, 99));  // 2499 ms after the request
    scripted::play(steps, 5000, kLimitMs, kLimitMs);
    EXPECT_TRUE(link.sendCommand(protocol::CMD_CLEAR,
                                 reinterpret_cast<const unsigned char*>(payload.data()),
                                 payload.size(), nullptr));
    EXPECT_EQ(scripted::stepsLeft(), 0u);
    EXPECT_EQ(errorLines(), 0u);
}

// A link the system gave up while it was idle (its keep-alive probes went
// unanswered) fails the next request's header before a byte goes out: one
// line that says so, code 2, the link closed, at once.
TEST_F(LinkClock, ALinkThatEndedWhileIdleIsToldApartAtTheHeader) {
    EXPECT_FALSE(clearTable({failed(Call::send, Outcome::systemTimedOut)}));
    EXPECT_EQ(link.lastError, 2);
    EXPECT_EQ(link.socket.handle, -1);
    EXPECT_EQ(scripted::now(), 5000u);
    EXPECT_EQ(log.count(std::string("ERROR ") + protocol::kEndedWhileIdleText), 1u);
    EXPECT_EQ(errorLines(), 1u);
    EXPECT_TRUE(scripted::wire().empty());
}

// Other failures at the header keep their lines; a send the system ends
// within the request names the user timeout the system was given.
TEST_F(LinkClock, OtherSendFailuresKeepTheirLines) {
    struct Case {
        const char* name;
        std::vector<scripted::Step> steps;
        const char* line;
    };
    const Case cases[] = {
        {"a reset at the header", {failed(Call::send, Outcome::failed)}, "ERROR Send header: -12"},
        {"the system ends a stalled payload",
         {sent(5), sent(20, 10), failed(Call::send, Outcome::systemTimedOut, 60000)},
         "ERROR the terminal takes no data: nothing went out for about 60 s; the system ended "
         "the connection"},
        {"a reset in the payload",
         {sent(5), failed(Call::send, Outcome::failed, 10)},
         "ERROR Send data : -12"},
    };
    const std::string payload(40, 'y');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        scripted::play(c.steps, 5000, kLimitMs, kLimitMs);
        EXPECT_FALSE(link.sendCommand(protocol::CMD_UPLOAD,
                                      reinterpret_cast<const unsigned char*>(payload.data()),
                                      payload.size(), nullptr));
        EXPECT_EQ(link.lastError, 2);
        EXPECT_EQ(log.count(c.line), 1u);
        EXPECT_EQ(errorLines(), 1u);
        EXPECT_EQ(scripted::stepsLeft(), 0u);
    }
}

// Where the system refused the link's user timeout, its own retransmission
// limit ended the send: the line says so instead of a figure it never had.
TEST_F(LinkClock, ASendTheSystemEndedWithoutTheUserTimeoutSaysWhoseLimitItWas) {
    link.close();
    scripted::play({});
    scripted::refuseUserTimeout();
    ASSERT_TRUE(link.open());
    log.mark();
    const std::string payload(40, 'y');
    scripted::play({sent(5), sent(20, 10), failed(Call::send, Outcome::systemTimedOut, 900000)},
                   5000, kLimitMs, kLimitMs);
    EXPECT_FALSE(link.sendCommand(protocol::CMD_UPLOAD,
                                  reinterpret_cast<const unsigned char*>(payload.data()),
                                  payload.size(), nullptr));
    EXPECT_EQ(link.lastError, 2);
    EXPECT_EQ(log.count("ERROR the terminal takes no data: nothing went out for about as long as "
                        "the system retransmits (minutes: it refused the link's user timeout); "
                        "the system ended the connection"),
              1u);
    EXPECT_EQ(errorLines(), 1u);
}

}  // namespace
