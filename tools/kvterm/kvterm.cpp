// kvterm: a stand-in for the handheld's application. It listens on TCP port
// 9004, takes uploaded tables packet by packet and keeps them in a folder,
// answers downloads with a document table, and can be told to be slow or to
// answer a command with an error, so that the driver can be tried without a
// device.

#include "KvtermLines.h"
#include "SplitMix64.h"
#include "TerminalProtocol.h"

#include "SocketCalls.h"
#include "ToolSystem.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Printed by run() when -h or --help appears anywhere, before any other argument is checked.
constexpr const char* kUsage = R"(Usage: kvterm [OPTIONS]

Simulates the data collection terminal's application: listens on TCP port 9004
and answers the driver's framed requests (upload, test, clear, download).
Serves one connection at a time. Stops cleanly on SIGINT or SIGTERM.

Options:
  --listen ADDR               IPv4 address to listen on (default 127.0.0.1)
  --port N                    TCP port (default 9004, the terminal's port)
  --data-dir DIR              where uploaded tables are kept (default ./kvterm-data):
                              DIR/current-table.xml is the current table, replaced
                              atomically when an upload completes and emptied by
                              clear; DIR/received/table-NNNN.xml keeps every
                              completed upload
  --document FILE             answer downloads with this UTF-8 document table
                              (default: a small built-in sample)
  --delay MS                  work MS milliseconds before each reply, sending
                              keep-alive frames meanwhile
  --keepalive-interval MS     time between keep-alive frames (default 1000)
  --fail CMD=CODE             answer command CMD (e.g. 0x80) with the error reply
                              CODE (0 no data, 1 no documents, 2 no current
                              document, 3 protocol error); repeatable
  --chaos SEED[:RATE]         misbehave on a share RATE of requests (default 0.3,
                              0 to 1): hang up before the reply, halfway through
                              its payload or within its header, send an error
                              reply with a random code, a burst of keep-alive
                              frames (some with a non-zero length field) before
                              the reply, wait 0 to 200 ms, or reply for another
                              command. The same SEED gives the same faults for
                              the same requests. A request whose own reply is not
                              sent does not change the terminal's state. Request
                              lines then start with "#N", the request's number
                              since start-up, and name the fault
  -h, --help                  this text

Prints one line per request on stdout; the first line says where it listens.
Exit status: 0 after a signal, 1 when it cannot listen or write its folder,
2 for a bad command line.
)";

// What the handheld answers to a download when no --document is given: the
// platform's table format, a few records.
constexpr const char* kSampleDocument =
    "<Table>"
    "<Record BarCode=\"4600000000011\" Quantity=\"3\" Name=\"Молоко 3,2%\"/>"
    "<Record BarCode=\"4600000000028\" Quantity=\"1\" Name=\"Хлеб ржаной\"/>"
    "<Record BarCode=\"4600000000035\" Quantity=\"12\" Name=\"Вода питьевая 0,5 л\"/>"
    "<Record BarCode=\"2000000000015\" Quantity=\"2.5\" Name=\"Яблоки\"/>"
    "</Table>";

// Set from a signal handler (or Windows' console thread): lock-free only.
std::atomic<bool> g_stopRequested{false};

// Only sets the atomic flag; the wait loops notice it and unwind.
void onStopRequest() {
    g_stopRequested = true;
}

// Flushes after every line, so that a process reading stdout through a pipe receives each event as
// soon as it happens.
void sayLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Kept apart from other errors so that run() can answer a bad command line with exit status 2 and
// the usage hint.
struct KvtermUsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// rate stays 0.3 when --chaos gives only a seed.
struct ChaosSettings {
    std::uint64_t seed = 0;
    double rate = 0.3;
};

// Defaults apply when an option is absent. failures maps a command byte to the error code sent
// instead of its reply.
struct KvtermOptions {
    std::string listen = "127.0.0.1";
    std::uint16_t port = kvproto::kTerminalPort;
    fs::path dataDir = "kvterm-data";
    std::optional<fs::path> document;
    long delayMs = 0;
    long keepAliveMs = 1000;
    std::map<std::uint8_t, std::uint32_t> failures;
    std::optional<ChaosSettings> chaos;
};

// Base 0 lets strtoull take "0x80" as 128, and a leading '0' as octal. A leading '-' is rejected
// because strtoull would otherwise wrap it to a huge value, and trailing text, overflow or a value
// above `max` also throw.
unsigned long long parseNumber(const std::string& text, unsigned long long max,
                               const std::string& what) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value > max) {
        throw KvtermUsageError("bad " + what + ": " + text);
    }
    return value;
}

// "42:0.5" gives seed 42 and rate 0.5, while "42" keeps the default rate.
ChaosSettings parseChaos(const std::string& text) {
    ChaosSettings chaos;
    std::size_t colon = text.find(':');
    chaos.seed = parseNumber(text.substr(0, colon), ~0ull, "seed in --chaos");
    if (colon != std::string::npos) {
        std::string rate = text.substr(colon + 1);
        char* end = nullptr;
        chaos.rate = std::strtod(rate.c_str(), &end);
        // Written so that NaN fails too.
        if (rate.empty() || *end != '\0' || !(chaos.rate >= 0.0 && chaos.rate <= 1.0)) {
            throw KvtermUsageError("bad rate in --chaos (a share from 0 to 1): " + rate);
        }
    }
    return chaos;
}

// Options may come in any order, and a repeated option overwrites the earlier one. --fail
// accumulates in the map instead, with the last code winning for a repeated command.
KvtermOptions parseArguments(int argc, char** argv) {
    KvtermOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw KvtermUsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--listen") {
            options.listen = value();
        } else if (arg == "--port") {
            options.port = static_cast<std::uint16_t>(parseNumber(value(), 65535, "port"));
        } else if (arg == "--data-dir") {
            options.dataDir = value();
        } else if (arg == "--document") {
            options.document = fs::path(value());
        } else if (arg == "--delay") {
            // Capped at 86400000 ms, one day, which also keeps the value within a long.
            options.delayMs = static_cast<long>(parseNumber(value(), 86400000, "delay"));
        } else if (arg == "--keepalive-interval") {
            options.keepAliveMs =
                static_cast<long>(parseNumber(value(), 86400000, "keep-alive interval"));
            if (options.keepAliveMs == 0)
                throw KvtermUsageError("the keep-alive interval must be above 0");
        } else if (arg == "--fail") {
            std::string failure = value();
            std::size_t equals = failure.find('=');
            if (equals == std::string::npos)
                throw KvtermUsageError("--fail wants CMD=CODE, e.g. 0x80=1");
            auto command = parseNumber(failure.substr(0, equals), 0xFF, "command in --fail");
            auto code =
                parseNumber(failure.substr(equals + 1), 0xFFFFFFFFull, "error code in --fail");
            // The casts are lossless because parseNumber has already bounded the command to 0xFF
            // and the code to 32 bits.
            options.failures[static_cast<std::uint8_t>(command)] = static_cast<std::uint32_t>(code);
        } else if (arg == "--chaos") {
            options.chaos = parseChaos(value());
        } else {
            throw KvtermUsageError("unknown argument " + arg);
        }
    }
    return options;
}

// Read in binary, so the document's bytes go out unchanged.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sockets are the library's own wrapper calls (net/SocketCalls.h), which
// hide what differs between POSIX sockets and Winsock.
using sockcalls::kNoSocket;

// Owns one socket and shuts it down and closes it on reset or destruction; reset with a new handle
// closes the old one first.
class OwnedSocket {
public:
    explicit OwnedSocket(SocketHandle socket = kNoSocket) : socket_(socket) {}
    ~OwnedSocket() { reset(); }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    SocketHandle get() const { return socket_; }
    void reset(SocketHandle socket = kNoSocket) {
        if (socket_ != kNoSocket) sockcalls::shutDownAndClose(socket_);
        socket_ = socket;
    }

private:
    SocketHandle socket_;
};

enum class Wait { Ready, Timeout, Stop };

constexpr int kStopCheckMs = 50;

// Waits until `fd` is readable (or, with no socket, only for the timeout),
// waking early when a stop is asked for. A negative timeout waits without
// limit. A POSIX signal cuts the wait short at once; on Windows the stop
// flag is looked at every 50 ms.
Wait waitReadable(SocketHandle fd, long timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // With a negative timeout the deadline is never consulted, and the loop just waits in 50 ms
    // slices until ready or stopped.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (g_stopRequested) return Wait::Stop;
        int wait = kStopCheckMs;
        if (timeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) return Wait::Timeout;
            // Each wait lasts at most 50 ms, so the stop flag is checked at least that often even
            // without a signal.
            wait = static_cast<int>(std::min<long long>(left, kStopCheckMs));
        }
        if (fd == kNoSocket) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            continue;
        }
        const sockcalls::Readiness ready = sockcalls::wait(fd, false, wait);
        // A failed wait throws; the exception ends the server and is reported by run() with exit
        // status 1.
        if (ready == sockcalls::Readiness::failed || ready == sockcalls::Readiness::closedHandle)
            throw std::runtime_error("cannot wait for the socket");
        // Rechecked after waking, so a stop that arrived during the wait wins over a readable
        // socket.
        if (g_stopRequested) return Wait::Stop;
        if (ready == sockcalls::Readiness::ready) return Wait::Ready;
    }
}

enum class Io { Done, Closed, Stop };

// Blocks until `size` bytes have arrived, with no time limit, returning early only on a stop. A
// zero-byte receive (the peer closed) or any error other than interrupted or wouldBlock counts as
// Closed.
Io receiveExactly(SocketHandle fd, void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        Wait wait = waitReadable(fd, -1);
        if (wait == Wait::Stop) return Io::Stop;
        sockcalls::Outcome outcome;
        const long long n = sockcalls::receive(fd, bytes + got, size - got, &outcome);
        if (n < 0 && (outcome == sockcalls::Outcome::interrupted ||
                      outcome == sockcalls::Outcome::wouldBlock)) {
            continue;
        }
        if (n <= 0) return Io::Closed;
        got += static_cast<std::size_t>(n);
    }
    return Io::Done;
}

// Reads an announced payload in steps, so that memory grows with what really
// arrives rather than with what the header claims.
Io receivePayload(SocketHandle fd, std::uint32_t length, std::string& payload) {
    // Each step is at most 1 MiB. A header announcing 3 MiB grows the buffer in three steps, and a
    // peer that closes after 100 bytes leaves it at 1 MiB at most.
    constexpr std::size_t kStep = 1 << 20;
    payload.clear();
    while (payload.size() < length) {
        std::size_t start = payload.size();
        std::size_t chunk = std::min<std::size_t>(kStep, length - start);
        payload.resize(start + chunk);
        Io io = receiveExactly(fd, payload.data() + start, chunk);
        if (io != Io::Done) return io;
    }
    return Io::Done;
}

// Loops over partial sends. An interrupted send is retried unless a stop was asked for; any other
// failure, or a zero-byte send, returns false.
bool sendAll(SocketHandle fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        sockcalls::Outcome outcome;
        const long long n = sockcalls::send(fd, bytes, size, &outcome);
        if (n < 0 && outcome == sockcalls::Outcome::interrupted) {
            if (g_stopRequested) return false;
            continue;
        }
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Either an error reply carrying `code`, or the command's own reply carrying `payload`.
struct TerminalReply {
    bool error = false;
    std::uint32_t code = 0;
    std::string payload;
    std::string note;  // for the request's line on stdout
};

// The terminal's state: the table being uploaded, the current table in the
// data folder, and the document it hands out.
class TerminalState {
public:
    // Creates received/ if needed, then continues the numbering after the highest existing
    // table-N.xml. With table-0007.xml present, the next table is saved as table-0008.xml, so a
    // restart never overwrites the history.
    TerminalState(fs::path dataDir, std::string document)
        : dataDir_(std::move(dataDir)),
          received_(dataDir_ / "received"),
          document_(std::move(document)) {
        fs::create_directories(received_);
        for (const auto& entry : fs::directory_iterator(received_)) {
            unsigned number = 0;
            if (std::sscanf(entry.path().filename().string().c_str(), "table-%u.xml", &number) ==
                1) {
                nextNumber_ = std::max(nextNumber_, number + 1);
            }
        }
    }

    const fs::path& dataDir() const { return dataDir_; }
    const std::string& document() const { return document_; }

    // Applies one request and builds its reply. `payload` may be moved from, which is why it is
    // taken by non-const reference. A table is assembled across packets in upload_ while
    // uploading_ is set.
    TerminalReply handle(std::uint8_t command, std::string& payload) {
        using namespace kvproto;
        TerminalReply reply;
        switch (command) {
            case kUploadFirst:
                upload_ = std::move(payload);
                uploading_ = true;
                reply.note = "table in progress: " + std::to_string(upload_.size()) + " bytes";
                break;
            case kUpload:
            case kUploadLast:
                if (!uploading_) {
                    reply = protocolError("no upload in progress");
                    break;
                }
                // Written as a subtraction so that the size check cannot overflow. upload_ never
                // exceeds kMaxPayload, because each packet is bounded by serve() and this check
                // drops a table that would grow past the limit.
                if (payload.size() > kMaxPayload - upload_.size()) {
                    upload_.clear();
                    uploading_ = false;
                    reply = protocolError("the table grew over " + std::to_string(kMaxPayload) +
                                          " bytes; dropped");
                    break;
                }
                upload_ += payload;
                if (command == kUpload) {
                    reply.note = "table in progress: " + std::to_string(upload_.size()) + " bytes";
                } else {
                    uploading_ = false;
                    reply.note = saveTable(upload_);
                    upload_.clear();
                    // Releases the table's memory once it is saved, rather than keeping a large
                    // buffer between uploads.
                    upload_.shrink_to_fit();
                }
                break;
            // A single-packet upload discards any table still being assembled.
            case kUploadAll:
                upload_.clear();
                uploading_ = false;
                reply.note = saveTable(payload);
                break;
            case kTest: break;
            case kClear:
                upload_.clear();
                uploading_ = false;
                // Clearing writes an empty current table and adds nothing to received/.
                writeAtomically(dataDir_ / "current-table.xml", "", nullptr);
                reply.note = "table cleared";
                break;
            case kDownload:
                reply.payload = document_;
                reply.note = std::to_string(document_.size()) + " bytes";
                break;
            default: reply = protocolError("unknown command"); break;
        }
        return reply;
    }

private:
    // A protocol error reply whose note tells why, for the request's line.
    static TerminalReply protocolError(std::string why) {
        TerminalReply reply;
        reply.error = true;
        reply.code = kvproto::kProtocolError;
        reply.note = std::move(why);
        return reply;
    }

    std::string saveTable(const std::string& table) {
        char name[32];
        // The number is taken before writing, so a failed write still uses up its number.
        std::snprintf(name, sizeof name, "table-%04u.xml", nextNumber_++);
        fs::path kept = received_ / name;
        writeAtomically(dataDir_ / "current-table.xml", table, &kept);
        return "table of " + std::to_string(table.size()) + " bytes saved as received/" + name;
    }

    // Readers of the folder never see half a table: the text goes to a
    // temporary file that is linked into the history and renamed into place.
    static void writeAtomically(const fs::path& target, const std::string& content,
                                const fs::path* alsoAs) {
        // The temporary file is the target's name plus ".tmp", written in full and flushed before
        // anything else touches it.
        fs::path temporary = target;
        temporary += ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
        }
        if (alsoAs != nullptr) {
            std::error_code linkError;
            // The history copy is made from the temporary file before the rename, since afterwards
            // the temporary name no longer exists. If a hard link cannot be made, the file is
            // copied instead, replacing any existing copy.
            fs::create_hard_link(temporary, *alsoAs, linkError);
            if (linkError) fs::copy_file(temporary, *alsoAs, fs::copy_options::overwrite_existing);
        }
        // Only the rename makes the new content visible under the target's name.
        fs::rename(temporary, target);
    }

    fs::path dataDir_;
    fs::path received_;
    std::string document_;
    std::string upload_;
    bool uploading_ = false;
    unsigned nextNumber_ = 1;
};

using kvlines::FaultKind;
using kvtools::SplitMix64;

// What the chaos decided for one request; its line reports it as a
// kvlines::FaultReport.
struct Fault {
    // Only the fields of the picked kind are set. `bytes` is a header or payload byte count,
    // depending on the kind.
    FaultKind kind = FaultKind::Delay;
    std::uint32_t bytes = 0;        // sent before hanging up
    std::uint32_t code = 0;         // error reply code
    std::uint32_t lengthField = 0;  // the error reply's length field, which means nothing
    std::vector<std::uint32_t> keepAliveLengths;
    long delayMs = 0;
    std::uint8_t command = 0;  // of the reply for another command
    std::string payload;       // of the reply for another command
};

// Decides which requests go wrong and how. Each request's fault depends only
// on the seed and the request's number (and on which faults fit its reply),
// so a run can be replayed whatever happened to earlier requests.
class Chaos {
public:
    explicit Chaos(const ChaosSettings& settings) : settings_(settings) {}

    // Seeds a fresh generator from the seed mixed with the request's number, so the draw does not
    // depend on earlier requests. One value is discarded, then unit() is compared with the rate,
    // which means a rate of 0 never picks a fault. `replyPayload` is the size of the reply's
    // payload, as given by genuinePayloadSize.
    std::optional<Fault> pick(std::uint64_t sequence, std::uint8_t request,
                              std::size_t replyPayload) const {
        SplitMix64 random(settings_.seed ^ (sequence * 0xD1B54A32D192ED03ull));
        random.next();
        if (random.unit() >= settings_.rate) return std::nullopt;

        std::vector<FaultKind> fitting = {
            FaultKind::HangUpBeforeReply, FaultKind::HangUpInHeader, FaultKind::ErrorReply,
            FaultKind::KeepAliveBurst,    FaultKind::Delay,          FaultKind::OtherCommand};
        // A payload of one byte has no middle to stop in.
        if (replyPayload >= 2) fitting.push_back(FaultKind::HangUpInPayload);

        Fault fault;
        // Six kinds always fit. The hang-up in the payload is added only for payloads of 2 bytes
        // or more, so for other replies the choice is among six.
        fault.kind = fitting[random.below(fitting.size())];
        switch (fault.kind) {
            case FaultKind::HangUpBeforeReply: break;
            case FaultKind::HangUpInPayload:
                // Leaves at least one byte unsent: for a 100-byte payload, 1 to 99 bytes go out.
                fault.bytes = static_cast<std::uint32_t>(1 + random.below(replyPayload - 1));
                break;
            case FaultKind::HangUpInHeader:
                fault.bytes =
                    static_cast<std::uint32_t>(1 + random.below(kvproto::kHeaderSize - 1));
                break;
            case FaultKind::ErrorReply: {
                // Small codes are the terminal's own; large ones probe the
                // driver's arithmetic at the edges of a signed 32-bit code.
                static constexpr std::uint32_t kLarge[] = {0x7FFFFFFBu, 0x7FFFFFFCu, 0xFFFFFFFCu,
                                                           0xFFFFFFFFu};
                // Ten outcomes: four give a small code from 0 to 3, four give one of the edge
                // codes, and two give any 32-bit value.
                std::uint64_t choice = random.below(2 * std::size(kLarge) + 2);
                if (choice < std::size(kLarge)) {
                    fault.code = static_cast<std::uint32_t>(random.below(4));
                } else if (choice < 2 * std::size(kLarge)) {
                    fault.code = kLarge[choice - std::size(kLarge)];
                } else {
                    fault.code = random.any32();
                }
                fault.lengthField = random.below(2) == 0 ? 0 : random.any32();
                break;
            }
            case FaultKind::KeepAliveBurst: {
                auto count = 1 + random.below(8);
                for (std::uint64_t i = 0; i < count; ++i) {
                    fault.keepAliveLengths.push_back(
                        random.below(2) == 0 ? 0 : 1 + random.any32() % 0xFFFFFFFFu);
                }
                break;
            }
            case FaultKind::Delay: fault.delayMs = static_cast<long>(random.below(201)); break;
            case FaultKind::OtherCommand: {
                static constexpr std::uint8_t kReplies[] = {
                    kvproto::kUpload,    kvproto::kUploadFirst, kvproto::kUploadLast,
                    kvproto::kUploadAll, kvproto::kTest,        kvproto::kClear,
                    kvproto::kDownload};
                // Repeats until the command differs from the request's own. The list holds seven
                // distinct commands, so the loop always ends.
                do {
                    fault.command = kReplies[random.below(std::size(kReplies))];
                } while (fault.command == request);
                // Half of these replies carry 1 to 64 arbitrary bytes; the rest have no payload.
                if (random.below(2) == 1) {
                    fault.payload.resize(1 + random.below(64));
                    for (char& c : fault.payload) c = static_cast<char>(random.next());
                }
                break;
            }
        }
        return fault;
    }

private:
    ChaosSettings settings_;
};

// Serves one connection at a time over the listening socket, printing a line per event. It uses
// the options and the terminal state by reference, so both must outlive it, as they do in run().
class Server {
public:
    Server(const KvtermOptions& options, TerminalState& terminal)
        : options_(options), terminal_(terminal) {}

    // Setup runs in a fixed order: sockets, socket, quick rebind, bind, listen. The listening line
    // is printed last, so a reader that waits for it can connect at once.
    void listenOn() {
        if (!sockcalls::startup()) throw std::runtime_error("sockets cannot be used here");
        listener_.reset(sockcalls::open(SOCK_STREAM, 0));
        if (listener_.get() == kNoSocket) throw std::runtime_error("cannot make a socket");
        toolsys::allowQuickRebind(listener_.get());
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(options_.port);
        if (inet_pton(AF_INET, options_.listen.c_str(), &address.sin_addr) != 1) {
            throw std::runtime_error("not an IPv4 address: " + options_.listen);
        }
        if (!sockcalls::bind(listener_.get(), address) || !sockcalls::listen(listener_.get(), 8)) {
            throw std::runtime_error("cannot listen on " + options_.listen + ":" +
                                     std::to_string(options_.port) + ": " +
                                     toolsys::lastSocketError());
        }
        sayLine(
            kvlines::listeningLine(options_.listen, options_.port, terminal_.dataDir().string()));
    }

    void run() {
        // With no timeout, the only other result is Stop, which ends the loop. A failed accept is
        // skipped and the next connection is awaited.
        while (waitReadable(listener_.get(), -1) == Wait::Ready) {
            sockaddr_in peer{};
            sockcalls::Outcome outcome;
            OwnedSocket connection(sockcalls::accept(listener_.get(), &peer, &outcome));
            if (connection.get() == kNoSocket) continue;
            // A reply goes out as a header and a payload; without this the
            // payload waits for the driver's delayed acknowledgement of the header.
            toolsys::sendPromptly(connection.get());
            // Stays "?" if inet_ntop cannot write the address.
            char peerText[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
            sayLine(kvlines::connectionFromLine(peerText, ntohs(peer.sin_port)));
            serve(connection.get());
            // On a stop, the "connection closed" line is left out; run() then prints the stopped
            // line.
            if (g_stopRequested) break;
            sayLine(kvlines::kConnectionClosedLine);
        }
    }

private:
    // Handles requests on one connection until it closes, fails or a stop is asked for. For each
    // request it reads the header and payload, draws the chaos fault, works for --delay, injects
    // the fault, then replies, and prints exactly one line per completed request. Returning closes
    // the connection in run().
    void serve(SocketHandle fd) {
        std::string payload;
        for (;;) {
            unsigned char headerBytes[kvproto::kHeaderSize];
            if (receiveExactly(fd, headerBytes, sizeof headerBytes) != Io::Done) return;
            kvproto::Header header = kvproto::decodeHeader(headerBytes);
            // An oversized announcement closes the connection without reading its payload.
            if (header.length > kvproto::kMaxPayload) {
                sayLine(
                    kvlines::overLimitLine(header.command, header.length, kvproto::kMaxPayload));
                return;
            }
            if (receivePayload(fd, header.length, payload) != Io::Done) return;

            kvlines::RequestLine line;
            line.command = header.command;
            line.payloadShown = kvlines::showPayload(header.command, payload);

            std::optional<Fault> fault;
            if (chaos_) {
                // Numbered only under --chaos, and counted across connections since start-up, so a
                // replay with the same seed meets the same faults.
                line.number = ++sequence_;
                fault = chaos_->pick(sequence_, header.command, genuinePayloadSize(header.command));
            }

            if (options_.delayMs > 0) {
                std::uint32_t keepAlives = 0;
                if (!workWhileKeepingAlive(fd, keepAlives)) return;
                line.keepAlives = keepAlives;
            }

            // A fault that takes the reply's place never reaches the terminal state, so the
            // request is left unapplied. After a hang-up the connection is given up; after an
            // injected error or foreign reply, the next request is read.
            if (fault && !kvlines::endsInGenuineReply(fault->kind)) {
                bool hungUp = false;
                line.fault = injectInsteadOfReply(fd, header.command, *fault, hungUp);
                line.ending = kvlines::Ending::NotApplied;
                sayLine(kvlines::formatRequestLine(line));
                if (hungUp) return;
                continue;
            }
            if (fault) {
                line.fault = reportOf(*fault);
                if (!injectBeforeReply(fd, *fault)) {
                    line.ending = kvlines::Ending::ConnectionBroke;
                    sayLine(kvlines::formatRequestLine(line));
                    return;
                }
                // A delay may have been cut short by a stop; the request is then not applied and
                // not reported.
                if (g_stopRequested) return;
            }

            TerminalReply reply;
            // --fail takes precedence, and a failed command is never applied to the terminal
            // state.
            auto failure = options_.failures.find(header.command);
            if (failure != options_.failures.end()) {
                reply.error = true;
                reply.code = failure->second;
                reply.note = "--fail";
            } else {
                reply = terminal_.handle(header.command, payload);
            }

            bool sent = false;
            if (reply.error) {
                auto bytes = kvproto::encodeErrorReply(reply.code);
                sent = sendAll(fd, bytes.data(), bytes.size());
                line.ending = kvlines::Ending::ErrorReply;
                line.errorCode = reply.code;
            } else {
                auto bytes = kvproto::encodeHeader(
                    header.command, static_cast<std::uint32_t>(reply.payload.size()));
                sent = sendAll(fd, bytes.data(), bytes.size()) &&
                       sendAll(fd, reply.payload.data(), reply.payload.size());
                line.ending = kvlines::Ending::Reply;
            }
            line.note = std::move(reply.note);
            sayLine(kvlines::formatRequestLine(line));
            // A reply that could not be sent is still reported, and then the connection is
            // dropped.
            if (!sent) return;
        }
    }

    // What the request's own reply would carry, known without applying the
    // request: only a download's reply has a payload.
    std::size_t genuinePayloadSize(std::uint8_t command) const {
        // An error reply, or any reply other than a download's, carries no payload, so its size is
        // 0 and the hang-up in the payload cannot be picked.
        if (options_.failures.count(command) != 0 || command != kvproto::kDownload) return 0;
        return terminal_.document().size();
    }

    // A burst or a wait, as its line reports it.
    static kvlines::FaultReport reportOf(const Fault& fault) {
        // Only kind, lengths and delay are set, as formatRequestLine shows for a burst or a wait;
        // the other fields stay zero.
        kvlines::FaultReport report;
        report.kind = fault.kind;
        report.keepAliveLengths = fault.keepAliveLengths;
        report.delayMs = static_cast<std::uint32_t>(fault.delayMs);
        return report;
    }

    // Faults that take the place of the reply; the request is then left
    // unapplied, as a terminal that never confirmed it would. Reports what
    // was sent.
    kvlines::FaultReport injectInsteadOfReply(SocketHandle fd, std::uint8_t command, const Fault& fault,
                                              bool& hungUp) {
        // Reports a hang-up by default; the error and foreign-reply cases clear it when their
        // bytes went out in full.
        kvlines::FaultReport report;
        report.kind = fault.kind;
        hungUp = true;
        switch (fault.kind) {
            case FaultKind::HangUpBeforeReply: break;
            case FaultKind::HangUpInHeader: {
                auto header = genuineHeader(command);
                // Sends only the first `bytes` bytes of the header that the genuine reply would
                // have begun with.
                sendAll(fd, header.data(), fault.bytes);
                report.bytesSent = fault.bytes;
                report.bytesDue = static_cast<std::uint32_t>(header.size());
                break;
            }
            case FaultKind::HangUpInPayload: {
                const std::string& payload = terminal_.document();
                auto header = genuineHeader(command);
                // The partial payload follows only if the whole header went out. The report states
                // the planned byte count either way.
                if (sendAll(fd, header.data(), header.size())) {
                    sendAll(fd, payload.data(), fault.bytes);
                }
                report.bytesSent = fault.bytes;
                report.bytesDue = static_cast<std::uint32_t>(payload.size());
                break;
            }
            case FaultKind::ErrorReply: {
                auto bytes = kvproto::encodeErrorReply(fault.code);
                // Overwrites the four bytes after the command byte with the fault's length field,
                // big-endian.
                kvproto::putBigEndian32(fault.lengthField, bytes.data() + 1);
                hungUp = !sendAll(fd, bytes.data(), bytes.size());
                report.code = fault.code;
                report.lengthField = fault.lengthField;
                break;
            }
            case FaultKind::OtherCommand: {
                auto header = kvproto::encodeHeader(
                    fault.command, static_cast<std::uint32_t>(fault.payload.size()));
                hungUp = !(sendAll(fd, header.data(), header.size()) &&
                           sendAll(fd, fault.payload.data(), fault.payload.size()));
                report.command = fault.command;
                report.payloadSize = static_cast<std::uint32_t>(fault.payload.size());
                break;
            }
            case FaultKind::KeepAliveBurst:
            // These kinds are handled by injectBeforeReply and never arrive here from serve().
            case FaultKind::Delay: hungUp = false; break;
        }
        return report;
    }

    // Faults that come before the genuine reply. False when the connection
    // broke meanwhile.
    bool injectBeforeReply(SocketHandle fd, const Fault& fault) {
        // Waits out the delay through waitReadable, which returns early on a stop; serve() checks
        // the stop flag afterwards, and a delay is never reported as a broken connection.
        if (fault.kind == FaultKind::Delay) {
            waitReadable(-1, fault.delayMs);
            return true;
        }
        // Each length becomes one keep-alive header. The first failed send reports the connection
        // as broken, and the remaining frames are not sent.
        for (std::uint32_t length : fault.keepAliveLengths) {
            auto keepAlive = kvproto::encodeHeader(kvproto::kKeepAlive, length);
            if (!sendAll(fd, keepAlive.data(), keepAlive.size())) return false;
        }
        return true;
    }

    // The header that the request's real reply would start with. For a command under --fail it is
    // an error header rather than the command's own.
    std::array<unsigned char, kvproto::kHeaderSize> genuineHeader(std::uint8_t command) const {
        if (options_.failures.count(command) != 0) {
            return kvproto::encodeHeader(kvproto::kError, 0);
        }
        return kvproto::encodeHeader(command,
                                     static_cast<std::uint32_t>(genuinePayloadSize(command)));
    }

    // The handheld may take its time; it then sends keep-alive headers so that
    // the driver knows it is still there.
    bool workWhileKeepingAlive(SocketHandle fd, std::uint32_t& keepAlives) {
        using Clock = std::chrono::steady_clock;
        // With --delay 2500 and an interval of 1000, it waits 1000 ms and sends a frame, waits
        // 1000 ms and sends another, then waits 500 ms and returns with keepAlives at 2.
        auto deadline = Clock::now() + std::chrono::milliseconds(options_.delayMs);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) return true;
            if (waitReadable(-1, std::min<long>(left, options_.keepAliveMs)) == Wait::Stop)
                return false;
            // No frame is sent once the deadline has passed, so the reply follows the last wait
            // directly.
            if (Clock::now() >= deadline) return true;
            auto keepAlive = kvproto::encodeHeader(kvproto::kKeepAlive, 0);
            if (!sendAll(fd, keepAlive.data(), keepAlive.size())) return false;
            ++keepAlives;
        }
    }

    // Declared before chaos_, whose initializer reads it; members are initialised in declaration
    // order.
    const KvtermOptions& options_;
    TerminalState& terminal_;
    // Held by pointer: GCC 12 takes a std::optional<Chaos> here for
    // uninitialized once the wait loop above is inlined.
    std::unique_ptr<const Chaos> chaos_ =
        options_.chaos ? std::make_unique<const Chaos>(*options_.chaos) : nullptr;
    std::uint64_t sequence_ = 0;  // requests since start-up, for the chaos lines
    OwnedSocket listener_;
};

}  // namespace

// Returns the exit status. Help is looked for first, so "-h" wins over any bad option. Usage
// errors give 2, failures to start or to keep running give 1, and a stop gives 0 after the stopped
// line.
static int run(int argc, char** argv) {
    KvtermOptions options;
    try {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
                std::fputs(kUsage, stdout);
                return 0;
            }
        }
        options = parseArguments(argc, argv);
        // As kvhost's: the command line is checked, nothing is listened on.
        if (std::getenv("KV_TEST_PARSE_ONLY") != nullptr) return 0;
    } catch (const KvtermUsageError& error) {
        std::fprintf(stderr, "kvterm: %s\nTry 'kvterm --help'.\n", error.what());
        return 2;
    }

    // The stop handler is installed only after the command line has been accepted.
    toolsys::onStopRequest(onStopRequest);
    toolsys::useBinaryOutput();

    try {
        // A missing or unreadable --document file ends kvterm with status 1 before it listens.
        std::string document = options.document ? readFile(*options.document) : kSampleDocument;
        TerminalState terminal(options.dataDir, std::move(document));
        Server server(options, terminal);
        server.listenOn();
        server.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kvterm: %s\n", error.what());
        return 1;
    }
    // Reached only after run() returns, which happens on a stop.
    sayLine(kvlines::kStoppedLine);
    return 0;
}

// No input may end kvterm with an uncaught exception: whatever the code above
// did not foresee is reported in one line, as bad input.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        // Flushes stdout first, so lines already printed come out ahead of the error message.
        std::fflush(stdout);
        std::fprintf(stderr, "kvterm: %s\n", error.what());
    } catch (...) {
        std::fflush(stdout);
        std::fprintf(stderr, "kvterm: an unexpected error\n");
    }
    return 2;
}
