#include "SocketCalls.h"

#include <mstcpip.h>
#include <windows.h>

#include <climits>

#include "FixedText.h"
#include "SockBase.h"

// Not in every SDK's headers; the values are Windows' own.
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

namespace sockcalls {

namespace {

SOCKET asSocket(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

Outcome outcomeOf(int error) {
    switch (error) {
        case WSAEINTR: return Outcome::interrupted;
        case WSAEINPROGRESS:
        case WSAEALREADY: return Outcome::inProgress;
        case WSAEISCONN: return Outcome::connected;
        // A non-blocking connect reports its start this way on Windows.
        case WSAEWOULDBLOCK: return Outcome::wouldBlock;
        default: return Outcome::failed;
    }
}

// Winsock counts in int; larger transfers go in parts of this size.
constexpr std::size_t kLargestCall = 1u << 30;

// The socket's own limit for one send or receive, in milliseconds; 0 for none.
DWORD limitOf(SocketHandle socket, int limitOption) {
    DWORD limit = 0;
    int length = sizeof limit;
    if (::getsockopt(asSocket(socket), SOL_SOCKET, limitOption, reinterpret_cast<char*>(&limit),
                     &length) != 0) {
        return 0;
    }
    return limit;
}

// A connection the system has given up: its retransmission limit ran out
// (WSAETIMEDOUT), or its keep-alive probes went unanswered, which fails the
// call then in progress with WSAENETRESET and every later one with
// WSAENOTCONN.
bool droppedBySystem(int error) {
    return error == WSAETIMEDOUT || error == WSAENETRESET || error == WSAENOTCONN;
}

Outcome failureOutcome(int error) {
    return droppedBySystem(error) ? Outcome::systemTimedOut : outcomeOf(error);
}

// WSAPoll takes an int; a limit beyond it waits as long as it can, never for
// ever (a negative timeout).
INT pollTimeout(DWORD ms) {
    return ms > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<INT>(ms);
}

// Windows answers WSAETIMEDOUT both when the socket's own SO_SNDTIMEO or
// SO_RCVTIMEO (`limitOption`) ran out and when the system dropped the
// connection (keep-alive, retransmission limit). Only a call that waited the
// whole limit ran it out; the timers tick in steps of up to some tens of
// milliseconds, hence the allowance.
Outcome transferOutcome(SocketHandle socket, int error, int limitOption, DWORD start) {
    if (error != WSAETIMEDOUT) return failureOutcome(error);
    const DWORD waited = ::GetTickCount() - start;
    const DWORD limit = limitOf(socket, limitOption);
    constexpr DWORD kTimerSteps = 250;
    if (limit != 0 && waited + kTimerSteps >= limit) return Outcome::timedOut;
    return Outcome::systemTimedOut;
}

// Windows bounds a blocking send by SO_SNDTIMEO as a whole call, and a call
// that ran out leaves the connection undefined: a terminal that reads slowly
// but steadily would be cut off in the middle of a large piece. With a limit
// set, a send goes out on the socket switched to non-blocking for the call,
// a step at a time, and waits for room at most the limit: only a terminal
// that takes nothing for that long is given up. A step no larger than this
// makes room come back after a few tens of kilobytes have gone.
constexpr std::size_t kLimitedSendStep = 64 * 1024;

long long sendWithinLimit(SocketHandle socket, const unsigned char* data, std::size_t size,
                          DWORD limit, Outcome* outcome) {
    u_long on = 1;
    if (::ioctlsocket(asSocket(socket), FIONBIO, &on) != 0) {
        *outcome = Outcome::failed;
        return -1;
    }
    const int step = static_cast<int>(size > kLimitedSendStep ? kLimitedSendStep : size);
    const DWORD start = ::GetTickCount();
    long long sent = -1;
    for (;;) {
        const int n = ::send(asSocket(socket), reinterpret_cast<const char*>(data), step, 0);
        if (n != SOCKET_ERROR) {
            *outcome = Outcome::done;
            sent = n;
            break;
        }
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            *outcome = failureOutcome(error);
            break;
        }
        const DWORD waited = ::GetTickCount() - start;
        if (waited >= limit) {
            *outcome = Outcome::timedOut;
            break;
        }
        WSAPOLLFD entry{};
        entry.fd = asSocket(socket);
        entry.events = POLLWRNORM;
        if (::WSAPoll(&entry, 1, pollTimeout(limit - waited)) == SOCKET_ERROR) {
            *outcome = Outcome::failed;
            break;
        }
        // A connection that broke or was reset is reported without
        // POLLWRNORM, and at once at every poll: sending again would spin
        // until the limit. Its own error says what happened.
        if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 &&
            (entry.revents & POLLWRNORM) == 0) {
            int socketError = 0;
            int length = sizeof socketError;
            ::getsockopt(asSocket(socket), SOL_SOCKET, SO_ERROR,
                         reinterpret_cast<char*>(&socketError), &length);
            *outcome = socketError != 0 ? failureOutcome(socketError) : Outcome::failed;
            ::WSASetLastError(socketError != 0 ? socketError : WSAECONNRESET);
            break;
        }
    }
    u_long off = 0;
    ::ioctlsocket(asSocket(socket), FIONBIO, &off);
    return sent;
}

}  // namespace

bool startup() noexcept {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void cleanup() noexcept {
    ::WSACleanup();
}

SocketHandle open(int type, int protocol) noexcept {
    // No inheritance from the start where the system allows it (Windows 7
    // with SP1 and later); otherwise cleared right after.
    SOCKET socket = ::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        socket = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (socket != INVALID_SOCKET) {
            ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
        }
    }
    return socket == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(socket);
}

bool setNonBlocking(SocketHandle socket) noexcept {
    u_long on = 1;
    return ::ioctlsocket(asSocket(socket), FIONBIO, &on) == 0;
}

// Windows cannot tell a socket's mode; a send is never cut short by a signal
// here, so the answer only decides whether a short send is retried, and a
// retry on a full non-blocking socket just reports it would block.
bool isBlocking(SocketHandle) noexcept {
    return true;
}

void shutDownAndClose(SocketHandle socket) noexcept {
    ::shutdown(asSocket(socket), SD_BOTH);
    ::closesocket(asSocket(socket));
}

Outcome connect(SocketHandle socket, const sockaddr_in& address) noexcept {
    if (::connect(asSocket(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        0) {
        return Outcome::done;
    }
    return outcomeOf(::WSAGetLastError());
}

// A repeated connect tells nothing reliable here: Windows answers WSAEALREADY
// or WSAEINVAL for an attempt that has failed, and may even start a new one.
// The outcome is the socket's own error once it reports writable or in error.
Outcome pendingConnect(SocketHandle socket, const sockaddr_in&) noexcept {
    WSAPOLLFD entry{asSocket(socket), POLLOUT, 0};
    const int ready = ::WSAPoll(&entry, 1, 0);
    if (ready == SOCKET_ERROR) return Outcome::failed;
    if (ready == 0) return Outcome::inProgress;
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(asSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &length) != 0) {
        return Outcome::failed;
    }
    if (error != 0) {
        ::WSASetLastError(error);
        return Outcome::failed;
    }
    return (entry.revents & POLLOUT) != 0 ? Outcome::connected : Outcome::failed;
}

bool finishConnect(SocketHandle) noexcept {
    return false;
}

bool bind(SocketHandle socket, const sockaddr_in& address) noexcept {
    return ::bind(asSocket(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
           0;
}

bool listen(SocketHandle socket, int backlog) noexcept {
    return ::listen(asSocket(socket), backlog) == 0;
}

SocketHandle accept(SocketHandle listening, sockaddr_in* peer, Outcome* outcome) noexcept {
    int peerLength = sizeof *peer;
    const SOCKET socket =
        ::accept(asSocket(listening), reinterpret_cast<sockaddr*>(peer), &peerLength);
    if (socket == INVALID_SOCKET) {
        *outcome = outcomeOf(::WSAGetLastError());
        return kNoSocket;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    *outcome = Outcome::done;
    return static_cast<SocketHandle>(socket);
}

long long send(SocketHandle socket, const unsigned char* data, std::size_t size,
               Outcome* outcome) noexcept {
    const int chunk = static_cast<int>(size > kLargestCall ? kLargestCall : size);
    const DWORD limit = limitOf(socket, SO_SNDTIMEO);
    if (limit != 0 && chunk > 0) return sendWithinLimit(socket, data, chunk, limit, outcome);
    const DWORD start = ::GetTickCount();
    const int n = ::send(asSocket(socket), reinterpret_cast<const char*>(data), chunk, 0);
    if (n == SOCKET_ERROR) {
        *outcome = transferOutcome(socket, ::WSAGetLastError(), SO_SNDTIMEO, start);
        return -1;
    }
    *outcome = Outcome::done;
    return n;
}

long long receive(SocketHandle socket, unsigned char* buffer, std::size_t size,
                  Outcome* outcome) noexcept {
    const int chunk = static_cast<int>(size > kLargestCall ? kLargestCall : size);
    const DWORD start = ::GetTickCount();
    const int n = ::recv(asSocket(socket), reinterpret_cast<char*>(buffer), chunk, 0);
    if (n == SOCKET_ERROR) {
        *outcome = transferOutcome(socket, ::WSAGetLastError(), SO_RCVTIMEO, start);
        return -1;
    }
    *outcome = Outcome::done;
    return n;
}

unsigned transferLimitMs(SocketHandle socket, bool forWriting) noexcept {
    const DWORD limit = limitOf(socket, forWriting ? SO_SNDTIMEO : SO_RCVTIMEO);
    return limit > INT_MAX ? INT_MAX : static_cast<unsigned>(limit);
}

// WSAPoll, not select: select's set would do on Windows too, but one call
// shape for both platforms keeps the wrapper's waits alike.
Readiness wait(SocketHandle socket, bool forWriting, int timeoutMs) noexcept {
    WSAPOLLFD entry{};
    entry.fd = asSocket(socket);
    entry.events = forWriting ? POLLWRNORM : POLLRDNORM;
    const int ready = ::WSAPoll(&entry, 1, timeoutMs);
    if (ready > 0) {
        return (entry.revents & POLLNVAL) == 0 ? Readiness::ready : Readiness::closedHandle;
    }
    if (ready == 0) return Readiness::timedOut;
    return ::WSAGetLastError() == WSAEINTR ? Readiness::interrupted : Readiness::failed;
}

bool setOption(SocketHandle socket, int level, int option, const void* value, int length) noexcept {
    return ::setsockopt(asSocket(socket), level, option, static_cast<const char*>(value), length) ==
           0;
}

bool localAddress(SocketHandle socket, sockaddr_in* address) noexcept {
    int length = sizeof *address;
    return ::getsockname(asSocket(socket), reinterpret_cast<sockaddr*>(address), &length) == 0;
}

bool hostName(char* buffer, int size) noexcept {
    return size >= 0 && ::gethostname(buffer, size) == 0;
}

// Winsock keeps gethostbyname's record per thread, so threads do not share it.
bool resolveName(const char* name, std::uint32_t* networkOrderAddress) {
    const hostent* result = ::gethostbyname(name);
    return firstIPv4Address(result, networkOrderAddress);
}

hostent* hostRecord(const char* text) noexcept {
    const unsigned long numeric = ::inet_addr(text);
    if (numeric != INADDR_NONE) {
        return ::gethostbyaddr(reinterpret_cast<const char*>(&numeric), sizeof numeric, AF_INET);
    }
    return ::gethostbyname(text);
}

// Windows before 10 (1703) sends a fixed 10 keep-alive probes and lets no one
// change that. Where the count cannot be set, the probes go that much closer
// together, so that the figures still notice a vanished terminal within the
// same time: idle + probes x interval.
unsigned setLinkOptions(SockBase& socket, const LinkTimings& timings, FixedText& refused) {
    constexpr int kFixedProbes = 10;
    const DWORD on = 1;
    if (!socket.setSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on)) {
        refused.appendListItem("TCP_NODELAY");
    }
    if (!socket.setSockOpt(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on)) {
        refused.appendListItem("SO_KEEPALIVE");
    }
    const DWORD probes = static_cast<DWORD>(timings.keepProbes);
    const bool countSet = ::setsockopt(asSocket(socket.handle), IPPROTO_TCP, TCP_KEEPCNT,
                                       reinterpret_cast<const char*>(&probes), sizeof probes) == 0;
    tcp_keepalive keepalive{};
    keepalive.onoff = 1;
    keepalive.keepalivetime = static_cast<ULONG>(timings.keepIdleSeconds) * 1000u;
    keepalive.keepaliveinterval =
        countSet ? static_cast<ULONG>(timings.keepIntervalSeconds) * 1000u
                 : static_cast<ULONG>(timings.keepIntervalSeconds * timings.keepProbes) * 1000u /
                       kFixedProbes;
    DWORD returned = 0;
    if (::WSAIoctl(asSocket(socket.handle), SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive,
                   nullptr, 0, &returned, nullptr, nullptr) != 0) {
        socket.setError(-2);
        refused.appendListItem("SIO_KEEPALIVE_VALS");
    }
    // The retransmission limit, in seconds: unacknowledged data gives up as
    // TCP_USER_TIMEOUT makes it give up on Linux.
    const DWORD maxRetransmitSeconds = (timings.userTimeoutMs + 999u) / 1000u;
    unsigned userTimeoutGivenMs = static_cast<unsigned>(maxRetransmitSeconds) * 1000u;
    if (!socket.setSockOpt(IPPROTO_TCP, TCP_MAXRT, &maxRetransmitSeconds,
                           sizeof maxRetransmitSeconds)) {
        refused.appendListItem("TCP_MAXRT");
        userTimeoutGivenMs = 0;
    }
    if (timings.silenceLimitMs == 0) return userTimeoutGivenMs;
    // Each send and receive call waits at most this long for any byte to
    // move (the socket is made overlapped, which these limits need).
    const DWORD silence = timings.silenceLimitMs;
    if (!socket.setSockOpt(SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence)) {
        refused.appendListItem("SO_RCVTIMEO");
    }
    if (!socket.setSockOpt(SOL_SOCKET, SO_SNDTIMEO, &silence, sizeof silence)) {
        refused.appendListItem("SO_SNDTIMEO");
    }
    return userTimeoutGivenMs;
}

}  // namespace sockcalls
