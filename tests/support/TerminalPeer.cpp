#include "TerminalPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace kvtest {

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A request that stops arriving halfway means the component framed it wrong:
// the peer hangs up, so that the component fails at once instead of both
// sides waiting for each other until the test's limit.
constexpr int kSilenceWithinRequestMs = 10000;

// Reads exactly `size` bytes unless the connection ends, the peer is told to
// stop, or (with a limit) nothing arrives for `silenceLimitMs`.
bool readAll(int fd, int wake, char* data, std::size_t size, int silenceLimitMs = -1) {
    while (size > 0) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(fds, 2, silenceLimitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready == 0) {
            std::fprintf(stderr, "[terminal peer] %zu bytes of a request never came; hanging up\n",
                         size);
            return false;
        }
        if (fds[1].revents != 0) return false;
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string header(std::uint8_t command, std::uint32_t length) {
    std::string h(5, '\0');
    h[0] = static_cast<char>(command);
    h[1] = static_cast<char>(length >> 24);
    h[2] = static_cast<char>(length >> 16);
    h[3] = static_cast<char>(length >> 8);
    h[4] = static_cast<char>(length);
    return h;
}

}  // namespace

std::string frame(std::uint8_t command, const std::string& payload) {
    return header(command, static_cast<std::uint32_t>(payload.size())) + payload;
}

bool PeerSession::sendBytes(const std::string& bytes) {
    return writeAll(fd_, bytes.data(), bytes.size());
}

bool PeerSession::sendBytesOneByOne(const std::string& bytes) {
    for (char c : bytes) {
        if (!writeAll(fd_, &c, 1)) return false;
    }
    return true;
}

bool PeerSession::sendFrame(std::uint8_t command, const std::string& payload) {
    return sendBytes(frame(command, payload));
}

bool PeerSession::sendHeader(std::uint8_t command, std::uint32_t length) {
    return sendBytes(header(command, length));
}

bool PeerSession::sendError(std::uint32_t terminalCode, std::uint32_t lengthField) {
    std::string code(4, '\0');
    code[0] = static_cast<char>(terminalCode >> 24);
    code[1] = static_cast<char>(terminalCode >> 16);
    code[2] = static_cast<char>(terminalCode >> 8);
    code[3] = static_cast<char>(terminalCode);
    return sendBytes(header(0x08, lengthField) + code);
}

bool PeerSession::sendKeepAlive(std::uint32_t lengthField) {
    return sendBytes(header(0x54, lengthField));
}

void PeerSession::pause(int milliseconds) {
    ::poll(nullptr, 0, milliseconds);
}

TerminalPeer::TerminalPeer(const std::string& address, unsigned short port)
    : address_(address), downloadReply_("<Table/>") {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0) {
        ::close(listener_);
        throw std::runtime_error("the terminal peer cannot listen on " + address);
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listener_);
        throw std::runtime_error("pipe");
    }
    script_ = [this](const Request& request, PeerSession& session) {
        std::string reply;
        if (request.command == 0x80) {
            std::lock_guard<std::mutex> lock(mutex_);
            reply = downloadReply_;
        }
        session.sendFrame(request.command, reply);
    };
    thread_ = std::thread([this] { run(); });
}

TerminalPeer::~TerminalPeer() {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void TerminalPeer::setScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

void TerminalPeer::setDownloadReply(const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    downloadReply_ = payload;
}

std::vector<Request> TerminalPeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string TerminalPeer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool TerminalPeer::waitForRequests(std::size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return requests_.size() >= count; });
}

bool TerminalPeer::waitForConnections(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return connections_.load() >= count; });
}

bool TerminalPeer::waitForDisconnect(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return !connected_.load(); });
}

void TerminalPeer::run() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = true;
            ++connections_;
        }
        changed_.notify_all();
        if (!hangUpOnAccept_) serve(fd);
        ::close(fd);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = false;
        }
        changed_.notify_all();
    }
}

void TerminalPeer::serve(int fd) {
    for (;;) {
        char head[5];
        if (!readAll(fd, wake_[0], head, sizeof head)) return;
        Request request;
        request.command = static_cast<std::uint8_t>(head[0]);
        std::uint32_t length = (std::uint32_t(std::uint8_t(head[1])) << 24) |
                               (std::uint32_t(std::uint8_t(head[2])) << 16) |
                               (std::uint32_t(std::uint8_t(head[3])) << 8) |
                               std::uint32_t(std::uint8_t(head[4]));
        request.payload.resize(length);
        if (length > 0 &&
            !readAll(fd, wake_[0], request.payload.data(), length, kSilenceWithinRequestMs)) {
            return;
        }
        Script script;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(head, sizeof head);
            received_ += request.payload;
            requests_.push_back(request);
            script = script_;
        }
        changed_.notify_all();
        PeerSession session(fd);
        script(request, session);
        if (session.closed()) return;
    }
}

}  // namespace kvtest
