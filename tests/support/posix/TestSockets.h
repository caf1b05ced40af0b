// Plain sockets for the test programs' own peers on POSIX systems; the
// Windows twin is win/TestSockets.h, chosen by the include path.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace testsock {

using Socket = int;
inline constexpr Socket kNone = -1;
using PollEntry = pollfd;

// Nothing to start here; Windows starts Winsock.
inline void start() {}

inline Socket openTcp() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

inline void closeSocket(Socket socket) {
    if (socket != kNone) ::close(socket);
}

// A listener may take its address again while connections of an earlier
// one linger in TIME_WAIT.
inline bool allowQuickRebind(Socket socket) {
    const int on = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

inline Socket acceptFrom(Socket listener) {
    Socket socket;
    do {
        socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (socket == kNone && errno == EINTR);
    return socket;
}

// Bytes sent, or -1. A peer that went away fails the send, never raising SIGPIPE.
inline long long sendSome(Socket socket, const char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// As sendSome, but -1 with wouldBlock() when the connection takes no more.
inline long long sendWithoutWaiting(Socket socket, const char* data, std::size_t size) {
    return ::send(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

inline bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Bytes received (0: the peer closed), or -1.
inline long long receiveSome(Socket socket, char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(socket, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// The number of entries ready, 0 when the time ran out, -1 on failure.
inline int pollSockets(PollEntry* entries, unsigned count, int timeoutMs) {
    for (;;) {
        const int ready = ::poll(entries, count, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        return ready;
    }
}

inline bool setNonBlocking(Socket socket) {
    const int flags = ::fcntl(socket, F_GETFL);
    return flags != -1 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

inline bool shutDownSending(Socket socket) {
    return ::shutdown(socket, SHUT_WR) == 0;
}

inline bool isOpen(Socket socket) {
    return ::fcntl(socket, F_GETFD) != -1;
}

// `connected` must have nothing to read: Windows can tell a socket's mode
// only from how a receive behaves.
inline bool isNonBlocking(Socket connected) {
    const int flags = ::fcntl(connected, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) != 0;
}

// Wakes a thread that polls `readable` along with its sockets.
class WakeSignal {
public:
    WakeSignal() {
        if (::pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = kNone;
    }
    ~WakeSignal() {
        closeSocket(ends_[0]);
        closeSocket(ends_[1]);
    }
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    bool ready() const { return ends_[0] != kNone; }
    Socket readable() const { return ends_[0]; }
    void raise() {
        const char byte = 1;
        (void)!::write(ends_[1], &byte, 1);
    }

private:
    int ends_[2];
};

}  // namespace testsock
