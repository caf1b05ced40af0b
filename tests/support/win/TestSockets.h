// Plain sockets for the test programs' own peers on Windows (Winsock 2); the
// POSIX twin is posix/TestSockets.h, chosen by the include path.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <cstdint>

namespace testsock {

// Held signed, as the library holds it: INVALID_SOCKET reads as -1.
using Socket = std::intptr_t;
inline constexpr Socket kNone = -1;
using PollEntry = WSAPOLLFD;

inline SOCKET raw(Socket socket) {
    return static_cast<SOCKET>(socket);
}

// Winsock counts its users; the test program is one for its whole life.
inline void start() {
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    (void)started;
}

inline Socket openTcp() {
    start();
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return socket == INVALID_SOCKET ? kNone : static_cast<Socket>(socket);
}

inline void closeSocket(Socket socket) {
    if (socket != kNone) ::closesocket(raw(socket));
}

// A listener may take its address again while connections of an earlier one
// linger (wine passes the option on to the POSIX one). On Windows itself the
// option would also let a second listener share the address: every peer of
// a test has an address of its own, so none does.
inline bool allowQuickRebind(Socket socket) {
    const BOOL on = TRUE;
    return ::setsockopt(raw(socket), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                        sizeof on) == 0;
}

inline Socket acceptFrom(Socket listener) {
    const SOCKET socket = ::accept(raw(listener), nullptr, nullptr);
    return socket == INVALID_SOCKET ? kNone : static_cast<Socket>(socket);
}

// Bytes sent, or -1. Windows raises no signal for a peer that went away.
inline long long sendSome(Socket socket, const char* data, std::size_t size) {
    return ::send(raw(socket), data, static_cast<int>(size), 0);
}

// As sendSome, but -1 with wouldBlock() when the connection takes no more.
// Windows has no flag for one call: the socket stays non-blocking after it.
inline long long sendWithoutWaiting(Socket socket, const char* data, std::size_t size) {
    u_long on = 1;
    if (::ioctlsocket(raw(socket), FIONBIO, &on) != 0) return -1;
    return sendSome(socket, data, size);
}

inline bool wouldBlock() {
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

// Bytes received (0: the peer closed), or -1.
inline long long receiveSome(Socket socket, char* data, std::size_t size) {
    return ::recv(raw(socket), data, static_cast<int>(size), 0);
}

// The number of entries ready, 0 when the time ran out, -1 on failure.
inline int pollSockets(PollEntry* entries, unsigned count, int timeoutMs) {
    return ::WSAPoll(entries, count, timeoutMs);
}

inline bool setNonBlocking(Socket socket) {
    u_long on = 1;
    return ::ioctlsocket(raw(socket), FIONBIO, &on) == 0;
}

inline bool shutDownSending(Socket socket) {
    return ::shutdown(raw(socket), SD_SEND) == 0;
}

inline bool isOpen(Socket socket) {
    int type = 0;
    int length = sizeof type;
    return ::getsockopt(raw(socket), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                        &length) == 0;
}

// Windows cannot report a socket's mode; a receive on `connected`, which must
// have nothing to read, tells it: a non-blocking socket fails at once, a
// blocking one when its receive limit runs out. The socket is spent after it.
inline bool isNonBlocking(Socket connected) {
    const DWORD limitMs = 20;
    ::setsockopt(raw(connected), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limitMs),
                 sizeof limitMs);
    char byte = 0;
    return ::recv(raw(connected), &byte, 1, MSG_PEEK) == SOCKET_ERROR &&
           ::WSAGetLastError() == WSAEWOULDBLOCK;
}

// Wakes a thread that polls `readable` along with its sockets: a datagram
// socket on loopback that sends itself a byte, since Windows cannot poll a pipe.
class WakeSignal {
public:
    WakeSignal() {
        start();
        const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (socket == INVALID_SOCKET) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address_;
        if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(socket, reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
            ::closesocket(socket);
            return;
        }
        socket_ = static_cast<Socket>(socket);
    }
    ~WakeSignal() { closeSocket(socket_); }
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    bool ready() const { return socket_ != kNone; }
    Socket readable() const { return socket_; }
    void raise() {
        const char byte = 1;
        ::sendto(raw(socket_), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&address_),
                 sizeof address_);
    }

private:
    Socket socket_ = kNone;
    sockaddr_in address_{};
};

}  // namespace testsock
