#pragma once

// Real loopback sockets for the socket tests: a plain listening socket on an
// ephemeral port, and a client SockBase connected to a peer descriptor.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "SockBase.h"

namespace loopback {

inline constexpr unsigned int kNoLimit = 0xFFFFFFFFu;

// Owns one descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ != -1) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

inline sockaddr_in addressOf(const char* dotted, unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, dotted, &address.sin_addr);
    return address;
}

// A TCP socket bound to dotted:0; listening when backlog >= 0.
inline void openBound(const char* dotted, int backlog, Fd& socketFd, unsigned short& port) {
    socketFd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_NE(socketFd.get(), -1);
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

inline void connectLink(const char* dotted, Link& link) {
    ASSERT_NO_FATAL_FAILURE(openBound(dotted, 4, link.listener, link.port));
    ASSERT_TRUE(link.client.create(0, link.port, dotted, false, IPPROTO_TCP, 1));
    ASSERT_TRUE(link.client.connect_s());
    link.peer.reset(::accept(link.listener.get(), nullptr, nullptr));
    ASSERT_NE(link.peer.get(), -1);
}

inline void writeAll(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

inline std::string readExactly(int fd, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(fd, &bytes[got], count - got, 0);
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

}  // namespace loopback
