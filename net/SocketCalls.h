// The system calls behind SockBase, one implementation per platform (posix/,
// win/). Each call reports what the wrapper has to tell apart, and nothing
// here records an error code: that is the wrapper's business.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SocketSystem.h"

class FixedText;
class SockBase;

namespace sockcalls {

inline constexpr SocketHandle kNoSocket = -1;

enum class Outcome {
    done,
    interrupted,  // a signal came first; try again
    inProgress,   // a connect goes on in the background
    connected,    // a repeated connect found the connection made
    wouldBlock,   // a non-blocking socket has no room or no data
    timedOut,     // the socket's own send or receive limit ran out with no progress
    // The system gave the connection up: its own limit on data the peer
    // leaves unacknowledged or untaken, or on unanswered keep-alive probes.
    systemTimedOut,
    failed,
};

// Once per SockBase object, before any other call; false when sockets cannot
// be used at all.
bool startup() noexcept;
void cleanup() noexcept;

// A new socket that no child process inherits; kNoSocket on failure.
SocketHandle open(int type, int protocol) noexcept;
bool setNonBlocking(SocketHandle socket) noexcept;
// Whether a send may come back short only because a signal cut it short.
bool isBlocking(SocketHandle socket) noexcept;
// Shuts the socket down in both directions and releases it.
void shutDownAndClose(SocketHandle socket) noexcept;

Outcome connect(SocketHandle socket, const sockaddr_in& address) noexcept;
// Where a connect that `connect` started on a non-blocking socket stands now:
// inProgress, connected, or failed with the reason.
Outcome pendingConnect(SocketHandle socket, const sockaddr_in& address) noexcept;
// For a blocking connect that a signal cut short: waits for its outcome.
bool finishConnect(SocketHandle socket) noexcept;
bool bind(SocketHandle socket, const sockaddr_in& address) noexcept;
bool listen(SocketHandle socket, int backlog) noexcept;
// A new connection (not inherited by child processes), or kNoSocket with the reason.
SocketHandle accept(SocketHandle listening, sockaddr_in* peer, Outcome* outcome) noexcept;

// Bytes sent, or -1 with the reason. A peer that went away never ends the
// process. With a send limit on the socket, only a send that moves no byte
// for that long times out, however much it was given.
long long send(SocketHandle socket, const unsigned char* data, std::size_t size,
               Outcome* outcome) noexcept;
// Bytes received (0: the peer closed), or -1 with the reason.
long long receive(SocketHandle socket, unsigned char* buffer, std::size_t size,
                  Outcome* outcome) noexcept;

// How long one send (`forWriting`) or one receive may wait for any byte to
// move, by the socket's own limit (SO_SNDTIMEO, SO_RCVTIMEO); 0 for none.
unsigned transferLimitMs(SocketHandle socket, bool forWriting) noexcept;

enum class Readiness { ready, closedHandle, timedOut, interrupted, failed };
// Waits for one socket, of any number, to become writable or readable.
Readiness wait(SocketHandle socket, bool forWriting, int timeoutMs) noexcept;

bool setOption(SocketHandle socket, int level, int option, const void* value, int length) noexcept;
bool localAddress(SocketHandle socket, sockaddr_in* address) noexcept;
bool hostName(char* buffer, int size) noexcept;
// A name lookup that several threads may run at once.
bool resolveName(const char* name, std::uint32_t* networkOrderAddress);
// The first IPv4 address of a resolver's record (both platforms' lookups
// end here); false for no record or one of another family.
bool firstIPv4Address(const hostent* record, std::uint32_t* networkOrderAddress);
// The resolver's own record for a host text: looked up by address when the
// text is a numeric IPv4 address, by name otherwise. Valid until the next
// lookup on this thread.
hostent* hostRecord(const char* text) noexcept;

// The terminal link's options on a connected socket: no delay for small
// frames, keep-alive figures that notice a vanished terminal within about a
// minute, and a bound on each send and receive that makes no progress at all
// (0: none), for a terminal that stays connected but stops answering or
// reading. Names every option the system refused in `refused`, and returns
// the limit on unacknowledged data that the system took, in milliseconds as
// it holds it (0: refused, and its own retransmission limit, minutes, applies).
struct LinkTimings {
    int keepIdleSeconds = 30;
    int keepIntervalSeconds = 10;
    int keepProbes = 3;
    unsigned userTimeoutMs = 60000;
    unsigned silenceLimitMs = 0;
};
unsigned setLinkOptions(SockBase& socket, const LinkTimings& timings, FixedText& refused);

}  // namespace sockcalls
