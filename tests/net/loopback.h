#pragma once

// Real loopback sockets for the socket tests: a plain listening socket on an
// ephemeral port, and a client SockBase connected to a peer socket. The
// platform's calls come from TestSockets.h.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "SockBase.h"
#include "TestSockets.h"

namespace loopback {

using testsock::Socket;

inline constexpr unsigned int kNoLimit = 0xFFFFFFFFu;

// The loopback address ending in `last` within this build's range for these
// tests (KV_TEST_NET: 127.0.0. on Linux, 127.0.6. under wine).
inline std::string host(int last) {
    return KV_TEST_NET + std::to_string(last);
}

// Owns one socket.
class Fd {
public:
    Fd() = default;
    explicit Fd(Socket fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    Socket get() const { return fd_; }
    void reset(Socket fd = testsock::kNone) {
        testsock::closeSocket(fd_);
        fd_ = fd;
    }

private:
    Socket fd_ = testsock::kNone;
};

inline sockaddr_in addressOf(const std::string& dotted, unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, dotted.c_str(), &address.sin_addr);
    return address;
}

// A TCP socket bound to dotted:0; listening when backlog >= 0.
inline void openBound(const std::string& dotted, int backlog, Fd& socketFd,
                      unsigned short& port) {
    socketFd.reset(testsock::openTcp());
    ASSERT_NE(socketFd.get(), testsock::kNone);
    sockaddr_in address = addressOf(dotted, 0);
    ASSERT_EQ(::bind(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << dotted;
    if (backlog >= 0) {
        ASSERT_EQ(::listen(socketFd.get(), backlog), 0);
    }
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(socketFd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
}

// Client `client` (blocking TCP) connected to a peer accepted on `listener`.
struct Link {
    Fd listener;
    unsigned short port = 0;
    SockBase client;
    Fd peer;
};

inline void connectLink(const std::string& dotted, Link& link) {
    ASSERT_NO_FATAL_FAILURE(openBound(dotted, 4, link.listener, link.port));
    ASSERT_TRUE(link.client.create(0, link.port, dotted.c_str(), false, IPPROTO_TCP, 1));
    ASSERT_TRUE(link.client.connect_s());
    link.peer.reset(testsock::acceptFrom(link.listener.get()));
    ASSERT_NE(link.peer.get(), testsock::kNone);
}

inline void writeAll(Socket fd, const std::string& bytes) {
    ASSERT_EQ(testsock::sendSome(fd, bytes.data(), bytes.size()),
              static_cast<long long>(bytes.size()));
}

inline std::string readExactly(Socket fd, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const long long n = testsock::receiveSome(fd, &bytes[got], count - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

inline std::string text(const unsigned char* bytes, int count) {
    return count > 0
               ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count))
               : std::string();
}

inline std::string dottedOf(const sockaddr_in& address) {
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof buffer);
    return buffer;
}

// An integer socket option; -1 when it cannot be read. Windows hands some
// yes-or-no options back in a single byte, hence the zeroed value.
inline int intOption(Socket fd, int level, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, option, reinterpret_cast<char*>(&value), &length) != 0) return -1;
    return value;
}

// A socket number that was open a moment ago and is no longer.
inline Socket staleSocket() {
    const Socket socket = testsock::openTcp();
    testsock::closeSocket(socket);
    return socket;
}

}  // namespace loopback
