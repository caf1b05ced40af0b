/*
 * A scripted peer for tests: it listens from construction on and, on one background thread,
 * accepts connections one at a time. For each connection it reads frames made of a command byte, a
 * four-byte big-endian length and that many payload bytes, records each one and hands it to the
 * reply script. Tests change its behaviour through setters guarded by mutex_; run reads the read
 * limit at each accept, and serve reads the pace and the script at each request, so a change
 * reaches only later connections or requests. changed_ is notified after each accept, each close
 * and each recorded request, which is what the wait methods block on. Raising the wake signal ends
 * the thread's polls so that the destructor can join it.
 */
#include "TerminalPeer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "TestSockets.h"

namespace kvtest {

namespace {

// Loops because one send may take only part of the buffer. It returns false at the first failed or
// zero-byte send, and the caller cannot tell how much got through.
bool writeAll(PeerSocket fd, const char* data, std::size_t size) {
    while (size > 0) {
        const long long n = testsock::sendSome(fd, data, size);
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
bool readAll(PeerSocket fd, PeerSocket wake, char* data, std::size_t size,
             int silenceLimitMs = -1) {
    // With the default limit of -1 the poll waits indefinitely, so a connection that is idle
    // between requests stays open.
    while (size > 0) {
        testsock::PollEntry fds[2] = {};
        fds[0].fd = fd;
        fds[0].events = POLLIN;
        fds[1].fd = wake;
        fds[1].events = POLLIN;
        const int ready = testsock::pollSockets(fds, 2, silenceLimitMs);
        if (ready < 0) return false;
        // Zero ready entries means the silence limit passed while part of the request was still
        // missing.
        if (ready == 0) {
            std::fprintf(stderr, "[terminal peer] %zu bytes of a request never came; hanging up\n",
                         size);
            return false;
        }
        // The wake byte is never read back, so once raised it stays readable and ends this and
        // every later poll. It is checked before the socket so that pending data cannot delay
        // shutdown.
        if (fds[1].revents != 0) return false;
        const long long n = testsock::receiveSome(fd, data, size);
        // Zero means the component closed its side.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// For example, command 0x80 with length 258 gives the bytes 80 00 00 01 02.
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

// Each byte goes out in its own send call.
bool PeerSession::sendBytesOneByOne(const std::string& bytes) {
    for (char c : bytes) {
        if (!writeAll(fd_, &c, 1)) return false;
    }
    return true;
}

bool PeerSession::sendFrame(std::uint8_t command, const std::string& payload) {
    return sendBytes(frame(command, payload));
}

// Announces a length without sending any payload, so the component is left waiting for bytes that
// never come.
bool PeerSession::sendHeader(std::uint8_t command, std::uint32_t length) {
    return sendBytes(header(command, length));
}

// The four code bytes follow the header whatever lengthField says. With the default of 0, the
// header declares no payload even though the bytes are sent.
bool PeerSession::sendError(std::uint32_t terminalCode, std::uint32_t lengthField) {
    std::string code(4, '\0');
    code[0] = static_cast<char>(terminalCode >> 24);
    code[1] = static_cast<char>(terminalCode >> 16);
    code[2] = static_cast<char>(terminalCode >> 8);
    code[3] = static_cast<char>(terminalCode);
    return sendBytes(header(0x08, lengthField) + code);
}

// Only the header goes out, with command 0x54 and no payload bytes.
bool PeerSession::sendKeepAlive(std::uint32_t lengthField) {
    return sendBytes(header(0x54, lengthField));
}

// Blocks the peer's only thread, so no further request is read while it sleeps.
void PeerSession::pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

TerminalPeer::TerminalPeer(const std::string& address, unsigned short port)
    : address_(address), downloadReply_("<Table/>") {
    listener_ = testsock::openTcp();
    if (listener_ == testsock::kNone) throw std::runtime_error("socket");
    testsock::allowQuickRebind(listener_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton takes only dotted IPv4 text. The backlog of 4 holds connections that arrive while
    // another one is being served.
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0) {
        // A constructor that throws gets no destructor call, so the listener is closed here.
        testsock::closeSocket(listener_);
        throw std::runtime_error("the terminal peer cannot listen on " + address);
    }
    wake_ = std::make_unique<testsock::WakeSignal>();
    if (!wake_->ready()) {
        testsock::closeSocket(listener_);
        throw std::runtime_error("no way to wake the terminal peer");
    }
    // The default reply repeats the request's command. Only command 0x80 gets downloadReply_ as
    // its payload, copied under the lock; every other command gets an empty payload.
    script_ = [this](const Request& request, PeerSession& session) {
        std::string reply;
        if (request.command == 0x80) {
            std::lock_guard<std::mutex> lock(mutex_);
            reply = downloadReply_;
        }
        session.sendFrame(request.command, reply);
    };
    // Started last, once everything run uses has been set up.
    thread_ = std::thread([this] { run(); });
}

TerminalPeer::~TerminalPeer() {
    // Raised before the join so that the thread can leave its poll. The listener is closed only
    // after the join, because run polls it.
    wake_->raise();
    thread_.join();
    testsock::closeSocket(listener_);
}

void TerminalPeer::setScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

void TerminalPeer::setDownloadReply(const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    downloadReply_ = payload;
}

void TerminalPeer::setReadLimit(std::size_t bytes, bool hangUp) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing clears this flag, so every connection accepted afterwards is limited.
    readLimited_ = true;
    readLimit_ = bytes;
    hangUpAtLimit_ = hangUp;
}

void TerminalPeer::setReadPace(std::size_t bytes, int everyMs, std::size_t slowFor) {
    std::lock_guard<std::mutex> lock(mutex_);
    paceBytes_ = bytes;
    paceMs_ = everyMs;
    paceFor_ = slowFor;
    // Accepted connections take their buffer's size from the listener.
    const int size = static_cast<int>(bytes);
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size),
                 sizeof size);
}

std::size_t TerminalPeer::intake() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return intake_;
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
    // connections_ is also changed under mutex_, so this predicate cannot miss a notification.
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
        testsock::PollEntry fds[2] = {};
        fds[0].fd = listener_;
        fds[0].events = POLLIN;
        fds[1].fd = wake_->readable();
        fds[1].events = POLLIN;
        // A failed poll ends the thread for good, and nothing is accepted after that.
        if (testsock::pollSockets(fds, 2, -1) < 0) return;
        if (fds[1].revents != 0) return;
        const PeerSocket fd = testsock::acceptFrom(listener_);
        if (fd == testsock::kNone) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = true;
            ++connections_;
        }
        changed_.notify_all();
        bool limited = false;
        std::size_t limit = 0;
        bool hangUp = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            limited = readLimited_;
            limit = readLimit_;
            hangUp = hangUpAtLimit_;
        }
        // The read limit takes precedence over hangUpOnAccept_. When hang-up-on-accept applies,
        // the socket is closed without reading anything.
        if (limited) {
            takeInAndStop(fd, limit, hangUp);
        } else if (!hangUpOnAccept_) {
            serve(fd);
        }
        // Reached on every path out of serve or takeInAndStop.
        testsock::closeSocket(fd);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = false;
        }
        changed_.notify_all();
    }
}

void TerminalPeer::takeInAndStop(PeerSocket fd, std::size_t limit, bool hangUp) {
    std::vector<char> buffer(64 * 1024);
    std::size_t taken = 0;
    while (taken < limit) {
        testsock::PollEntry fds[2] = {};
        fds[0].fd = fd;
        fds[0].events = POLLIN;
        fds[1].fd = wake_->readable();
        fds[1].events = POLLIN;
        if (testsock::pollSockets(fds, 2, -1) < 0 || fds[1].revents != 0) return;
        const long long n =
            testsock::receiveSome(fd, buffer.data(), std::min(buffer.size(), limit - taken));
        if (n <= 0) return;
        taken += static_cast<std::size_t>(n);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            intake_ += static_cast<std::size_t>(n);
            received_.append(buffer.data(), static_cast<std::size_t>(n));
        }
        changed_.notify_all();
    }
    // run then closes the socket with any data the component sent still unread.
    if (hangUp) return;
    // Reads nothing more: the component sees a window that stays shut. Only
    // the wake signal ends the wait; the component's close is seen when the
    // peer is destroyed.
    testsock::PollEntry wake{};
    wake.fd = wake_->readable();
    wake.events = POLLIN;
    testsock::pollSockets(&wake, 1, -1);
}

void TerminalPeer::serve(PeerSocket fd) {
    for (;;) {
        char head[5];
        // The header read has no silence limit, because a connection may sit idle between
        // requests.
        if (!readAll(fd, wake_->readable(), head, sizeof head)) return;
        Request request;
        request.command = static_cast<std::uint8_t>(head[0]);
        std::uint32_t length = (std::uint32_t(std::uint8_t(head[1])) << 24) |
                               (std::uint32_t(std::uint8_t(head[2])) << 16) |
                               (std::uint32_t(std::uint8_t(head[3])) << 8) |
                               std::uint32_t(std::uint8_t(head[4]));
        request.payload.resize(length);
        // Without pacing, slowFor stays 0, so the paced loop below never runs.
        std::size_t step = length;
        int paceMs = 0;
        std::size_t slowFor = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (paceBytes_ > 0) {
                step = paceBytes_;
                paceMs = paceMs_;
                slowFor = paceFor_;
            }
        }
        std::size_t at = 0;
        // For example, length 10, step 4 and slowFor 6: it reads 4 bytes at offset 0, sleeps,
        // reads 4 at offset 4, then stops at offset 8, and the last 2 bytes are read at full
        // speed.
        for (; at < std::min<std::size_t>(slowFor, length); at += step) {
            // The pause comes only between chunks, never before the first one.
            if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
            if (!readAll(fd, wake_->readable(), request.payload.data() + at,
                         std::min<std::size_t>(step, length - at), kSilenceWithinRequestMs)) {
                return;
            }
        }
        if (at < length && !readAll(fd, wake_->readable(), request.payload.data() + at,
                                    length - at, kSilenceWithinRequestMs)) {
            return;
        }
        // A request is recorded only once it has been read in full, so a partial request never
        // appears in received_. The script is copied under the lock but called outside it, so a
        // script can call the setters without deadlocking.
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
        // Returning here lets run close the socket and mark the peer disconnected.
        if (session.closed()) return;
    }
}

}  // namespace kvtest
