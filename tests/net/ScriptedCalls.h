// A third implementation of the socket calls behind SockBase, beside posix/
// and win/: no system at all, but a script of what each send, receive and
// wait answers and how long it takes, on a clock that only the script moves.
// Linked in place of the system's calls, it checks the wrapper's own time
// logic (the resume after a signal, the stall counted from the last byte,
// the link's keep-alive ceiling) to the millisecond, whatever the load on the
// machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SocketCalls.h"

namespace scripted {

enum class Call { send, receive, wait };

// One call the wrapper must make next, and the system's answer to it.
struct Step {
    Call call = Call::receive;
    // What the wrapper must ask: a wait's direction and timeout (-1: any).
    bool forWriting = false;
    int timeoutMs = -1;
    // How long the call takes on the clock.
    std::uint32_t takesMs = 0;
    // A send or receive: the bytes it moves (a receive hands out `bytes`, a
    // send takes `moves` of what it is given), or -1 with `outcome`.
    long long moves = 0;
    std::string bytes;
    sockcalls::Outcome outcome = sockcalls::Outcome::done;
    // A wait's answer.
    sockcalls::Readiness readiness = sockcalls::Readiness::ready;
};

// A receive that hands out `bytes` after `takesMs`.
Step received(std::string bytes, std::uint32_t takesMs = 0);
// A send that takes `count` bytes after `takesMs`.
Step sent(long long count, std::uint32_t takesMs = 0);
// A send or receive that a signal cut short after `takesMs`, nothing moved.
Step interrupted(Call call, std::uint32_t takesMs);
// A send or receive that failed after `takesMs`.
Step failed(Call call, sockcalls::Outcome outcome, std::uint32_t takesMs = 0);
// A wait for `forWriting` with exactly `timeoutMs`, answered after `takesMs`.
Step waited(bool forWriting, int timeoutMs, sockcalls::Readiness readiness,
            std::uint32_t takesMs);

// Starts a script afresh: the clock at `startMs`, the socket's own send and
// receive limits (what transferLimitMs answers until a link sets its own),
// no calls counted.
void play(std::vector<Step> steps, std::uint32_t startMs = 1000, unsigned sendLimitMs = 0,
          unsigned receiveLimitMs = 0);

// The next link made refuses its user timeout (TCP_USER_TIMEOUT, TCP_MAXRT),
// as some systems do; until the next play.
void refuseUserTimeout();

std::uint32_t now();
// Steps not yet taken; each call that did not match its step is a test
// failure where it happened.
std::size_t stepsLeft();
// How often the wrapper asked for the socket's own limits: a call that no
// signal interrupts never needs them.
int limitQueries();
// How many sockets were shut down and closed.
int closes();
// The bytes the wrapper handed to its sends, in order.
const std::string& wire();

}  // namespace scripted
