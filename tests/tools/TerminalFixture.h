// kvterm run as a child process on its own loopback address, with a fresh
// data folder, plus a raw client that speaks the framed protocol to it.
#pragma once

#include "ChildProcess.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kvtest {

constexpr std::chrono::seconds kStartTimeout{20};
constexpr std::chrono::seconds kRunTimeout{60};

// A folder under the build's temporary area, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
// A table in the platform's format with `records` rows, Cyrillic names and a
// character outside the Basic Multilingual Plane in every row, so that packet
// cuts land on multi-byte characters and surrogate pairs.
std::string sampleTable(int records);
void writeFile(const std::filesystem::path& path, const std::string& content);

class Kvterm {
public:
    // Starts kvterm on `address` (port 9004) and waits until it listens.
    Kvterm(const std::string& address, const std::filesystem::path& dataDir,
           const std::vector<std::string>& extraArgs = {});

    ChildProcess& process() { return *process_; }
    const std::string& address() const { return address_; }

    // kvterm's output once it has finished with `connections` connections:
    // a client may see its last reply before kvterm has printed that request.
    std::string logAfter(std::size_t connections);

    // Stops it with SIGTERM and returns its exit status.
    std::optional<int> stop();

private:
    std::string address_;
    std::unique_ptr<ChildProcess> process_;
};

struct Reply {
    std::uint8_t command = 0;
    std::uint32_t length = 0;
    std::string payload;          // for a normal reply
    std::uint32_t errorCode = 0;  // for an error reply (0x08)
    int keepAlives = 0;           // keep-alive headers seen before the reply
};

// A blocking client with a receive time limit, so that a test cannot hang.
class TerminalClient {
public:
    explicit TerminalClient(const std::string& address);
    ~TerminalClient();
    TerminalClient(const TerminalClient&) = delete;
    TerminalClient& operator=(const TerminalClient&) = delete;

    void sendRaw(const std::string& bytes);
    void sendFrame(std::uint8_t command, const std::string& payload);
    Reply receiveReply();
    Reply exchange(std::uint8_t command, const std::string& payload = {});

    // True when the peer closed the connection (reads end of stream).
    bool peerClosed();

    // Every byte that arrives until the peer closes the connection.
    std::string receiveUntilClosed();

private:
    void receiveExactly(void* buffer, std::size_t size);
    int fd_ = -1;
};

}  // namespace kvtest
