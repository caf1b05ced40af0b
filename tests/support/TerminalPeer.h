// A scripted terminal on loopback: listens on ADDRESS:9004 from construction
// on, records every request, and answers as the test tells it, misbehaving
// on demand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsock {
class WakeSignal;
}

namespace kvtest {

// A socket of the peer's, as wide as the platform's (a descriptor or a handle).
using PeerSocket = std::intptr_t;

struct Request {
    std::uint8_t command = 0;
    std::string payload;
};

// The peer's side of one connection, handed to the reply script.
class PeerSession {
public:
    explicit PeerSession(PeerSocket fd) : fd_(fd) {}
    bool sendBytes(const std::string& bytes);
    // One byte per write, to show that the reader assembles its reads.
    bool sendBytesOneByOne(const std::string& bytes);
    bool sendFrame(std::uint8_t command, const std::string& payload = {});
    bool sendHeader(std::uint8_t command, std::uint32_t length);
    bool sendError(std::uint32_t terminalCode, std::uint32_t lengthField = 0);
    bool sendKeepAlive(std::uint32_t lengthField = 0);
    void pause(int milliseconds);
    // Ends the connection after this reply.
    void closeConnection() { closed_ = true; }
    bool closed() const { return closed_; }
    PeerSocket fd() const { return fd_; }

private:
    PeerSocket fd_;
    bool closed_ = false;
};

std::string frame(std::uint8_t command, const std::string& payload);

class TerminalPeer {
public:
    using Script = std::function<void(const Request&, PeerSession&)>;

    // Answers every request with its own command and an empty payload, and a
    // download with `downloadReply` as its payload.
    explicit TerminalPeer(const std::string& address, unsigned short port = 9004);
    ~TerminalPeer();
    TerminalPeer(const TerminalPeer&) = delete;
    TerminalPeer& operator=(const TerminalPeer&) = delete;

    void setScript(Script script);
    void setDownloadReply(const std::string& payload);
    // Closes every connection as soon as it is accepted.
    void setHangUpOnAccept(bool hangUp) { hangUpOnAccept_ = hangUp; }
    // Each connection accepted from now on takes in at most `bytes` and then
    // stops reading: with `hangUp` it closes at once (with the rest unread,
    // which resets the connection), otherwise it holds the connection open,
    // reading nothing more, until the component closes its side or the peer
    // is destroyed. What it took in counts in intake() and shows in received().
    void setReadLimit(std::size_t bytes, bool hangUp);
    std::size_t intake() const;
    // Each connection accepted from now on reads the first `slowFor` bytes of
    // a request's payload slowly but steadily: at most `bytes` at a time,
    // `everyMs` apart, with its receive buffer no larger than that step, so
    // that the sender feels it; the rest as fast as it comes.
    void setReadPace(std::size_t bytes, int everyMs, std::size_t slowFor);

    std::vector<Request> requests() const;
    // Every byte received, across connections.
    std::string received() const;
    int connections() const { return connections_.load(); }
    // Waits (bounded) until `count` requests have arrived.
    bool waitForRequests(std::size_t count, int timeoutMs = 10000) const;
    // Waits (bounded) until `count` connections have been accepted.
    bool waitForConnections(int count, int timeoutMs = 10000) const;
    // Waits (bounded) until the component has closed its side.
    bool waitForDisconnect(int timeoutMs = 10000) const;
    const std::string& address() const { return address_; }

private:
    void run();
    void serve(PeerSocket fd);
    void takeInAndStop(PeerSocket fd, std::size_t limit, bool hangUp);

    std::string address_;
    PeerSocket listener_ = -1;
    std::unique_ptr<testsock::WakeSignal> wake_;
    std::thread thread_;
    std::atomic<int> connections_{0};
    std::atomic<bool> connected_{false};
    std::atomic<bool> hangUpOnAccept_{false};
    bool readLimited_ = false;
    std::size_t readLimit_ = 0;
    bool hangUpAtLimit_ = false;
    std::size_t paceBytes_ = 0;  // 0: reads as fast as the data comes
    int paceMs_ = 0;
    std::size_t paceFor_ = 0;
    std::size_t intake_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Script script_;
    std::string downloadReply_;
    std::vector<Request> requests_;
    std::string received_;
};

}  // namespace kvtest
