/*
 * Stands in for the socket layer and the system clock in tests, driven by a script of expected
 * steps. play loads the steps and resets all shared state; each send, receive or wait then takes
 * the front step, checks that it is the expected kind and moves a fake clock forward by the step's
 * duration. A call that finds the script empty or finds another kind of step records a gtest
 * failure and reports failure to its caller. Bytes accepted by send pile up in wire, and counters
 * record limit queries and closes so tests can check them afterwards.
 */
#include "ScriptedCalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "FixedText.h"
#include "SockBase.h"

namespace scripted {

namespace {

// All scripted state, in one instance shared by every call here and by GetTickCount and Sleep;
// clock is in milliseconds and the two limits are what transferLimitMs hands back.
struct World {
    std::deque<Step> steps;
    std::uint32_t clock = 0;
    unsigned sendLimitMs = 0;
    unsigned receiveLimitMs = 0;
    int limitQueries = 0;
    int closes = 0;
    bool userTimeoutRefused = false;
    std::string wire;
};

// A function-local static, so state carries over between tests until play replaces it.
World& world() {
    static World w;
    return w;
}

const char* nameOf(Call call) {
    switch (call) {
        case Call::send: return "send";
        case Call::receive: return "receive";
        case Call::wait: return "wait";
    }
    return "?";
}

// The next step, which must be of this kind; null (and a failure) otherwise.
Step* next(Call call) {
    World& w = world();
    if (w.steps.empty()) {
        ADD_FAILURE() << "an unscripted " << nameOf(call) << " at " << w.clock;
        return nullptr;
    }
    if (w.steps.front().call != call) {
        ADD_FAILURE() << "a " << nameOf(call) << " at " << w.clock << " where the script has a "
                      << nameOf(w.steps.front().call);
        return nullptr;
    }
    return &w.steps.front();
}

// Moves the clock by the step's duration and then pops it, which destroys the step; callers pass a
// copy, never a reference into the deque.
void taken(const Step& step) {
    world().clock += step.takesMs;
    world().steps.pop_front();
}

}  // namespace

// moves matches the byte count, so a receive of an empty string returns 0.
Step received(std::string bytes, std::uint32_t takesMs) {
    Step step;
    step.call = Call::receive;
    step.moves = static_cast<long long>(bytes.size());
    step.bytes = std::move(bytes);
    step.takesMs = takesMs;
    return step;
}

Step sent(long long count, std::uint32_t takesMs) {
    Step step;
    step.call = Call::send;
    step.moves = count;
    step.takesMs = takesMs;
    return step;
}

Step interrupted(Call call, std::uint32_t takesMs) {
    return failed(call, sockcalls::Outcome::interrupted, takesMs);
}

// moves of -1 makes send or receive return -1 with this outcome instead of moving bytes.
Step failed(Call call, sockcalls::Outcome outcome, std::uint32_t takesMs) {
    Step step;
    step.call = call;
    step.moves = -1;
    step.outcome = outcome;
    step.takesMs = takesMs;
    return step;
}

// A negative timeoutMs makes wait skip checking the caller's timeout.
Step waited(bool forWriting, int timeoutMs, sockcalls::Readiness readiness,
            std::uint32_t takesMs) {
    Step step;
    step.call = Call::wait;
    step.forWriting = forWriting;
    step.timeoutMs = timeoutMs;
    step.readiness = readiness;
    step.takesMs = takesMs;
    return step;
}

void play(std::vector<Step> steps, std::uint32_t startMs, unsigned sendLimitMs,
          unsigned receiveLimitMs) {
    World& w = world();
    // Clears counters, wire and the refused flag as well as the old steps.
    w = World{};
    w.steps.assign(steps.begin(), steps.end());
    w.clock = startMs;
    w.sendLimitMs = sendLimitMs;
    w.receiveLimitMs = receiveLimitMs;
}

void refuseUserTimeout() {
    world().userTimeoutRefused = true;
}

std::uint32_t now() {
    return world().clock;
}

std::size_t stepsLeft() {
    return world().steps.size();
}

int limitQueries() {
    return world().limitQueries;
}

int closes() {
    return world().closes;
}

const std::string& wire() {
    return world().wire;
}

}  // namespace scripted

std::uint32_t GetTickCount() {
    return scripted::world().clock;
}

void Sleep(int milliseconds) {
    // Moves the clock without consuming a step.
    scripted::world().clock += static_cast<std::uint32_t>(milliseconds);
}

namespace sockcalls {

using scripted::Call;
using scripted::Step;

bool startup() noexcept {
    return true;
}
void cleanup() noexcept {}

SocketHandle open(int, int) noexcept {
    return 7;
}
bool setNonBlocking(SocketHandle) noexcept {
    return true;
}
bool isBlocking(SocketHandle) noexcept {
    return true;
}
void shutDownAndClose(SocketHandle) noexcept {
    ++scripted::world().closes;
}

Outcome connect(SocketHandle, const sockaddr_in&) noexcept {
    return Outcome::done;
}
Outcome pendingConnect(SocketHandle, const sockaddr_in&) noexcept {
    return Outcome::connected;
}
bool finishConnect(SocketHandle) noexcept {
    return true;
}
bool bind(SocketHandle, const sockaddr_in&) noexcept {
    return true;
}
bool listen(SocketHandle, int) noexcept {
    return true;
}
// Always fails, so any accepted connection has to come from code outside this fake.
SocketHandle accept(SocketHandle, sockaddr_in*, Outcome* outcome) noexcept {
    *outcome = Outcome::failed;
    return kNoSocket;
}

long long send(SocketHandle, const unsigned char* data, std::size_t size,
               Outcome* outcome) noexcept {
    Step* step = scripted::next(Call::send);
    if (step == nullptr) {
        *outcome = Outcome::failed;
        return -1;
    }
    // Copied before taken pops the step, since the pointer stops being valid then.
    const Step now = *step;
    scripted::taken(now);
    *outcome = now.outcome;
    if (now.moves < 0) return -1;
    // The script's count is capped by the buffer: a step of 10 with a size of 4 appends and
    // returns 4.
    const std::size_t count = std::min(static_cast<std::size_t>(now.moves), size);
    scripted::world().wire.append(reinterpret_cast<const char*>(data), count);
    return static_cast<long long>(count);
}

long long receive(SocketHandle, unsigned char* buffer, std::size_t size,
                  Outcome* outcome) noexcept {
    Step* step = scripted::next(Call::receive);
    if (step == nullptr) {
        *outcome = Outcome::failed;
        return -1;
    }
    Step& front = *step;
    *outcome = front.outcome;
    if (front.moves < 0) {
        // The copy keeps the step readable while taken pops the original.
        scripted::taken(Step(front));
        return -1;
    }
    // A receive asked for fewer bytes than the step holds takes what fits;
    // the rest waits, at once, for the next receive.
    const std::size_t count = std::min(front.bytes.size(), size);
    std::memcpy(buffer, front.bytes.data(), count);
    // With 10 scripted bytes and a 4-byte buffer, 4 are copied, the clock moves by the step's
    // time, 6 stay at the front and takesMs drops to 0 so the next receive adds no time. A size of
    // 0 gives a count of 0, which skips this branch and consumes the whole step.
    if (count < front.bytes.size() && count > 0) {
        scripted::world().clock += front.takesMs;
        front.bytes.erase(0, count);
        front.moves = static_cast<long long>(front.bytes.size());
        front.takesMs = 0;
        return static_cast<long long>(count);
    }
    scripted::taken(Step(front));
    return static_cast<long long>(count);
}

unsigned transferLimitMs(SocketHandle, bool forWriting) noexcept {
    // Counts every query, whichever direction is asked for.
    ++scripted::world().limitQueries;
    return forWriting ? scripted::world().sendLimitMs : scripted::world().receiveLimitMs;
}

Readiness wait(SocketHandle, bool forWriting, int timeoutMs) noexcept {
    Step* step = scripted::next(Call::wait);
    if (step == nullptr) return Readiness::failed;
    const Step now = *step;
    // A mismatch is non-fatal; the step is still consumed and its readiness returned.
    EXPECT_EQ(forWriting, now.forWriting)
        << "a wait " << (forWriting ? "to write" : "to read") << " at " << scripted::now();
    if (now.timeoutMs >= 0) {
        EXPECT_EQ(timeoutMs, now.timeoutMs) << "the wait's timeout at " << scripted::now();
    }
    scripted::taken(now);
    return now.readiness;
}

bool setOption(SocketHandle, int, int, const void*, int) noexcept {
    return true;
}
bool localAddress(SocketHandle, sockaddr_in*) noexcept {
    return true;
}
bool hostName(char*, int) noexcept {
    return false;
}
bool resolveName(const char*, std::uint32_t*) {
    return false;
}
hostent* hostRecord(const char*) noexcept {
    return nullptr;
}

// The link's silence limit becomes the socket's own limits, as the systems'
// SO_SNDTIMEO and SO_RCVTIMEO do; the user timeout is taken as asked.
unsigned setLinkOptions(SockBase&, const LinkTimings& timings, FixedText& refused) {
    scripted::world().sendLimitMs = timings.silenceLimitMs;
    scripted::world().receiveLimitMs = timings.silenceLimitMs;
    // When refused, the option's name goes on the refused list and 0 is returned.
    if (!scripted::world().userTimeoutRefused) return timings.userTimeoutMs;
    refused.appendListItem("TCP_USER_TIMEOUT");
    return 0;
}

}  // namespace sockcalls
