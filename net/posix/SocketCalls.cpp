#include "SocketCalls.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>
#include <new>

#include "FixedText.h"
#include "SockBase.h"

#if defined(__i386__) && defined(__GLIBC__)
// glibc 2.28 gave fcntl a second version on 32-bit systems (for the 64-bit
// record locks), which a large-file build reaches as fcntl64. The first one,
// there since glibc 2.0, does the same for the flags read and set here, and
// keeps the library loading on older systems.
#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64
__asm__(".symver fcntl64,fcntl@GLIBC_2.0");
#else
__asm__(".symver fcntl,fcntl@GLIBC_2.0");
#endif
#endif

std::uint32_t GetTickCount() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec) * 1000u +
           static_cast<std::uint32_t>(now.tv_nsec / 1000000);
}

void Sleep(int milliseconds) {
    const std::uint32_t micros = static_cast<std::uint32_t>(milliseconds) * 1000u;
    timespec pause{};
    pause.tv_sec = static_cast<time_t>(micros / 1000000u);
    pause.tv_nsec = static_cast<long>(micros % 1000000u) * 1000L;
    while (::nanosleep(&pause, &pause) == -1 && errno == EINTR) {
    }
}

namespace sockcalls {

namespace {

constexpr socklen_t kAddressLength = sizeof(sockaddr_in);  // 16

Outcome outcomeOf(int error) {
    switch (error) {
        case EINTR: return Outcome::interrupted;
        case EINPROGRESS:
        case EALREADY: return Outcome::inProgress;
        case EISCONN: return Outcome::connected;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return Outcome::wouldBlock;
        default: return Outcome::failed;
    }
}

}  // namespace

bool startup() noexcept {
    return true;
}

void cleanup() noexcept {}

SocketHandle open(int type, int protocol) noexcept {
    const int descriptor = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    return descriptor == -1 ? kNoSocket : descriptor;
}

bool setNonBlocking(SocketHandle socket) noexcept {
    const int flags = ::fcntl(socket, F_GETFL);
    return flags != -1 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool isBlocking(SocketHandle socket) noexcept {
    const int flags = ::fcntl(socket, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) == 0;
}

void shutDownAndClose(SocketHandle socket) noexcept {
    ::shutdown(socket, SHUT_RDWR);
    // Not retried on EINTR: Linux has released the descriptor either way.
    ::close(socket);
}

Outcome connect(SocketHandle socket, const sockaddr_in& address) noexcept {
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), kAddressLength) == 0) {
        return Outcome::done;
    }
    return outcomeOf(errno);
}

// A repeated connect answers EALREADY while the attempt goes on, EISCONN once
// it succeeded and the attempt's own error once it failed.
Outcome pendingConnect(SocketHandle socket, const sockaddr_in& address) noexcept {
    return connect(socket, address);
}

// A blocking connect cut short by a signal goes on in the background; calling
// connect again would only report EALREADY, so wait for its outcome instead.
bool finishConnect(SocketHandle socket) noexcept {
    for (;;) {
        pollfd entry{socket, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, -1);
        if (ready > 0) break;
        if (ready == -1 && errno != EINTR) return false;
    }
    int outcome = 0;
    socklen_t outcomeLength = sizeof outcome;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &outcome, &outcomeLength) == -1) return false;
    return outcome == 0;
}

bool bind(SocketHandle socket, const sockaddr_in& address) noexcept {
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), kAddressLength) == 0;
}

bool listen(SocketHandle socket, int backlog) noexcept {
    return ::listen(socket, backlog) == 0;
}

SocketHandle accept(SocketHandle listening, sockaddr_in* peer, Outcome* outcome) noexcept {
    socklen_t peerLength = kAddressLength;
    const int descriptor =
        ::accept4(listening, reinterpret_cast<sockaddr*>(peer), &peerLength, SOCK_CLOEXEC);
    if (descriptor != -1) {
        *outcome = Outcome::done;
        return descriptor;
    }
    *outcome = outcomeOf(errno);
    return kNoSocket;
}

namespace {

// A blocking socket answers EAGAIN only when its SO_SNDTIMEO or SO_RCVTIMEO
// ran out before any byte moved, and ETIMEDOUT when the system gave the
// connection up (TCP_USER_TIMEOUT, keep-alive probes).
Outcome transferOutcome(SocketHandle socket, int error) {
    if (error == ETIMEDOUT) return Outcome::systemTimedOut;
    const Outcome outcome = outcomeOf(error);
    if (outcome == Outcome::wouldBlock && isBlocking(socket)) return Outcome::timedOut;
    return outcome;
}

}  // namespace

long long send(SocketHandle socket, const unsigned char* data, std::size_t size,
               Outcome* outcome) noexcept {
    // MSG_NOSIGNAL: a peer that went away must not end the host process.
    const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
    *outcome = n < 0 ? transferOutcome(socket, errno) : Outcome::done;
    return n;
}

long long receive(SocketHandle socket, unsigned char* buffer, std::size_t size,
                  Outcome* outcome) noexcept {
    const ssize_t n = ::recv(socket, buffer, size, 0);
    *outcome = n < 0 ? transferOutcome(socket, errno) : Outcome::done;
    return n;
}

unsigned transferLimitMs(SocketHandle socket, bool forWriting) noexcept {
    timeval limit{};
    socklen_t length = sizeof limit;
    if (::getsockopt(socket, SOL_SOCKET, forWriting ? SO_SNDTIMEO : SO_RCVTIMEO, &limit,
                     &length) != 0) {
        return 0;
    }
    const unsigned long long ms = static_cast<unsigned long long>(limit.tv_sec) * 1000u +
                                  static_cast<unsigned long long>(limit.tv_usec) / 1000u;
    return static_cast<unsigned>(std::min<unsigned long long>(ms, INT_MAX));
}

// poll rather than select: select's fixed descriptor set overruns memory for
// descriptors of 1024 and above, which a busy host process hands out.
Readiness wait(SocketHandle socket, bool forWriting, int timeoutMs) noexcept {
    pollfd entry{socket, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready > 0)
        return (entry.revents & POLLNVAL) == 0 ? Readiness::ready : Readiness::closedHandle;
    if (ready == 0) return Readiness::timedOut;
    return errno == EINTR ? Readiness::interrupted : Readiness::failed;
}

bool setOption(SocketHandle socket, int level, int option, const void* value, int length) noexcept {
    return ::setsockopt(socket, level, option, value, static_cast<socklen_t>(length)) == 0;
}

bool localAddress(SocketHandle socket, sockaddr_in* address) noexcept {
    socklen_t length = kAddressLength;
    return ::getsockname(socket, reinterpret_cast<sockaddr*>(address), &length) == 0;
}

bool hostName(char* buffer, int size) noexcept {
    return size >= 0 && ::gethostname(buffer, static_cast<std::size_t>(size)) == 0;
}

// Reentrant lookup: several component objects may connect on several threads
// at once, and the classic call shares one static record between them.
bool resolveName(const char* name, std::uint32_t* networkOrderAddress) {
    char firstTry[2048];
    std::unique_ptr<char[]> larger;
    char* work = firstTry;
    std::size_t workSize = sizeof firstTry;
    hostent entry{};
    hostent* result = nullptr;
    int resolverError = 0;
    for (;;) {
        const int rc = ::gethostbyname_r(name, &entry, work, workSize, &result, &resolverError);
        if (rc != ERANGE || workSize >= (std::size_t{1} << 20)) break;
        workSize *= 2;
        larger.reset(new (std::nothrow) char[workSize]);
        if (!larger) return false;
        work = larger.get();
    }
    return firstIPv4Address(result, networkOrderAddress);
}

hostent* hostRecord(const char* text) noexcept {
    const in_addr_t numeric = ::inet_addr(text);
    if (numeric != INADDR_NONE) return ::gethostbyaddr(&numeric, sizeof numeric, AF_INET);
    return ::gethostbyname(text);
}

unsigned setLinkOptions(SockBase& socket, const LinkTimings& timings, FixedText& refused) {
    const int on = 1;
    struct Option {
        const char* name;
        int level;
        int option;
        const void* value;
        int length;
    };
    // Header and payload go out in two sends; without TCP_NODELAY, a packet
    // ending in a small segment waits for the peer's delayed acknowledgement.
    const Option options[] = {
        {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, &on, sizeof on},
        {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on},
        {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, &timings.keepIdleSeconds, sizeof(int)},
        {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, &timings.keepIntervalSeconds, sizeof(int)},
        {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, &timings.keepProbes, sizeof(int)},
        {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, &timings.userTimeoutMs,
         sizeof(unsigned)},
    };
    unsigned userTimeoutGivenMs = 0;
    for (const Option& option : options) {
        if (!socket.setSockOpt(option.level, option.option, option.value, option.length)) {
            refused.appendListItem(option.name);
        } else if (option.option == TCP_USER_TIMEOUT && option.level == IPPROTO_TCP) {
            userTimeoutGivenMs = timings.userTimeoutMs;
        }
    }
    if (timings.silenceLimitMs == 0) return userTimeoutGivenMs;
    // Each send and receive call waits at most this long for any byte to
    // move; a byte that moves starts the next call's wait afresh.
    timeval silence{};
    silence.tv_sec = static_cast<time_t>(timings.silenceLimitMs / 1000u);
    silence.tv_usec = static_cast<suseconds_t>(timings.silenceLimitMs % 1000u) * 1000;
    if (!socket.setSockOpt(SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence)) {
        refused.appendListItem("SO_RCVTIMEO");
    }
    if (!socket.setSockOpt(SOL_SOCKET, SO_SNDTIMEO, &silence, sizeof silence)) {
        refused.appendListItem("SO_SNDTIMEO");
    }
    return userTimeoutGivenMs;
}

}  // namespace sockcalls
