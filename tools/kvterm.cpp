// kvterm: a stand-in for the handheld's application. It listens on TCP port
// 9004, takes uploaded tables packet by packet and keeps them in a folder,
// answers downloads with a document table, and can be told to be slow or to
// answer a command with an error, so that the driver can be tried without a
// device.

#include "TerminalProtocol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

// Printed by main before any other parsing whenever -h or --help appears anywhere on the command
// line, so help works even next to bad options.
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

// Set only by onStopSignal; waitReadable, sendAll and run check it, so a signal ends the current
// wait, send or accept loop and main returns 0.
volatile sig_atomic_t g_stopRequested = 0;
// Self-pipe: waitReadable polls the read end and the handler writes to the write end; main makes
// both ends non-blocking. Nothing reads the bytes back, so after a signal every poll wakes at
// once, which is harmless because the flag is already set.
int g_wakePipe[2] = {-1, -1};

// Only async-signal-safe calls: the flag and a byte in the self-pipe, which
// wakes whichever poll the main loop sits in.
void onStopSignal(int) {
    g_stopRequested = 1;
    // The handler can interrupt code that is about to read errno, so the value write may change is
    // put back before returning.
    int saved = errno;
    ssize_t ignored = write(g_wakePipe[1], "", 1);
    (void)ignored;
    errno = saved;
}

// The format attribute lets the compiler check say's arguments against the printf format string.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    // Newline and flush after each line, so a driver reading stdout through a pipe sees every
    // request line as soon as it is handled.
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A separate type lets main tell a bad command line (exit 2) apart from failures while running
// (exit 1).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string listen = "127.0.0.1";
    std::uint16_t port = kvproto::kTerminalPort;
    fs::path dataDir = "kvterm-data";
    std::optional<fs::path> document;
    long delayMs = 0;
    long keepAliveMs = 1000;
    // Command byte to the error code its reply gets; a second --fail for the same command replaces
    // the first.
    std::map<std::uint8_t, std::uint32_t> failures;
};

unsigned long long parseNumber(const std::string& text, unsigned long long max,
                               const std::string& what) {
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hexadecimal and leading-0 octal, so "0x80" gives 128 and "010"
    // gives 8.
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // strtoull would negate "-1" into a huge value, so a leading minus is refused outright; an
    // empty text would parse as 0 with *end at the terminator, hence the empty check; errno
    // catches overflow.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value > max) {
        throw UsageError("bad " + what + ": " + text);
    }
    return value;
}

Options parseArguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the next argument and advances i, so the outer loop skips it; a flag in last
        // position is a usage error.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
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
            options.delayMs = static_cast<long>(parseNumber(value(), 86400000, "delay"));
        } else if (arg == "--keepalive-interval") {
            options.keepAliveMs =
                static_cast<long>(parseNumber(value(), 86400000, "keep-alive interval"));
            // With a zero interval workWhileKeepingAlive would never wait between keep-alive
            // frames and would send them back to back.
            if (options.keepAliveMs == 0)
                throw UsageError("the keep-alive interval must be above 0");
        } else if (arg == "--fail") {
            std::string failure = value();
            std::size_t equals = failure.find('=');
            if (equals == std::string::npos) throw UsageError("--fail wants CMD=CODE, e.g. 0x80=1");
            // For "--fail 0x80=1" this yields command 128 and code 1; the command must fit in one
            // byte, the code in 32 bits.
            auto command = parseNumber(failure.substr(0, equals), 0xFF, "command in --fail");
            auto code =
                parseNumber(failure.substr(equals + 1), 0xFFFFFFFFull, "error code in --fail");
            options.failures[static_cast<std::uint8_t>(command)] = static_cast<std::uint32_t>(code);
        } else {
            throw UsageError("unknown argument " + arg);
        }
    }
    return options;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // The extra parentheses keep the first iterator from being parsed as a function parameter
    // declaration.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sole owner of one descriptor: copying is deleted so it is closed exactly once, by reset or the
// destructor; -1 means none.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

enum class Wait { Ready, Timeout, Stop };

// Waits until `fd` is readable (or, with fd -1, only for the timeout), waking
// early when a stop signal arrives. A negative timeout waits without limit.
Wait waitReadable(int fd, long timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // With a negative timeout the deadline is never consulted.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (g_stopRequested) return Wait::Stop;
        // -1 tells poll to wait without limit.
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            // The deadline is checked before polling, so a timeout of 0 returns Timeout without
            // calling poll.
            if (left <= 0) return Wait::Timeout;
            wait = static_cast<int>(left);
        }
        pollfd fds[2] = {{g_wakePipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
        // With fd -1 only the wake pipe is polled, which turns this into an interruptible sleep.
        int ready = poll(fds, fd >= 0 ? 2 : 1, wait);
        // EINTR means a signal cut the poll short; the loop goes round and rechecks the flag.
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (g_stopRequested) return Wait::Stop;
        // Any revents counts, including hang-up or error, so a closed peer is reported Ready and
        // the following recv sees the close.
        if (ready > 0 && fd >= 0 && fds[1].revents != 0) return Wait::Ready;
    }
}

enum class Io { Done, Closed, Stop };

// Fills exactly size bytes, waiting before each recv; a stop signal gives Stop, and end of stream
// or a receive error gives Closed.
Io receiveExactly(int fd, void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        Wait wait = waitReadable(fd, -1);
        if (wait == Wait::Stop) return Io::Stop;
        ssize_t n = recv(fd, bytes + got, size - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Io::Closed;
        got += static_cast<std::size_t>(n);
    }
    return Io::Done;
}

// Reads an announced payload in steps, so that memory grows with what really
// arrives rather than with what the header claims.
Io receivePayload(int fd, std::uint32_t length, std::string& payload) {
    // Payloads arrive in steps of 1 MiB; a 2.5 MiB payload is read as 1 MiB, 1 MiB and 0.5 MiB,
    // and a peer that closes early leaves at most one unfilled step allocated. A length of 0
    // leaves payload empty.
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

bool sendAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE
        // and ending the process.
        ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            // A send interrupted by a stop signal gives up so shutdown is not held back by a slow
            // peer.
            if (g_stopRequested) return false;
            continue;
        }
        // A return of 0 counts as failure so the loop cannot spin without progress.
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// When error is set the reply is sent as an error reply carrying code and payload is ignored;
// otherwise the request's command is echoed with payload.
struct Reply {
    bool error = false;
    std::uint32_t code = 0;
    std::string payload;
    std::string note;  // for the request's line on stdout
};

// The terminal's state: the table being uploaded, the current table in the
// data folder, and the document it hands out.
class Terminal {
public:
    // Creates the data folder and received/ if missing (a failure throws and main exits 1), then
    // resumes numbering after the highest table-N.xml found; with table-0007.xml present the next
    // upload becomes table-0008.xml.
    Terminal(fs::path dataDir, std::string document)
        : dataDir_(std::move(dataDir)),
          received_(dataDir_ / "received"),
          document_(std::move(document)) {
        fs::create_directories(received_);
        for (const auto& entry : fs::directory_iterator(received_)) {
            unsigned number = 0;
            if (std::sscanf(entry.path().filename().c_str(), "table-%u.xml", &number) == 1) {
                nextNumber_ = std::max(nextNumber_, number + 1);
            }
        }
    }

    const fs::path& dataDir() const { return dataDir_; }

    // payload is taken by non-const reference so a first upload frame can move it into upload_
    // instead of copying.
    Reply handle(std::uint8_t command, std::string& payload) {
        using namespace kvproto;
        Reply reply;
        switch (command) {
            // A new first frame starts over, discarding any unfinished upload.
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
                // Written as a subtraction so the sum cannot overflow: serve refuses frames over
                // kMaxPayload and this check keeps upload_ within it, so the difference never goes
                // negative.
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
                    // Releases the memory a large table held once it is on disk.
                    upload_.shrink_to_fit();
                }
                break;
            // A whole table in one frame; any upload in progress is abandoned.
            case kUploadAll:
                upload_.clear();
                uploading_ = false;
                reply.note = saveTable(payload);
                break;
            // Test carries no data: the reply echoes the command with an empty payload.
            case kTest: break;
            case kClear:
                upload_.clear();
                uploading_ = false;
                // Clearing empties the current table but adds nothing to received/.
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
    static Reply protocolError(std::string why) {
        Reply reply;
        reply.error = true;
        reply.code = kvproto::kProtocolError;
        reply.note = std::move(why);
        return reply;
    }

    // The number is taken and advanced before writing, so a failed write leaves a gap. %04u pads
    // to at least four digits: 7 gives table-0007.xml, 12345 gives table-12345.xml. Exceptions
    // from writing are not caught here and end the program through main.
    std::string saveTable(const std::string& table) {
        char name[32];
        std::snprintf(name, sizeof name, "table-%04u.xml", nextNumber_++);
        fs::path kept = received_ / name;
        writeAtomically(dataDir_ / "current-table.xml", table, &kept);
        return "table of " + std::to_string(table.size()) + " bytes saved as received/" + name;
    }

    // Readers of the folder never see half a table: the text goes to a
    // temporary file that is linked into the history and renamed into place.
    static void writeAtomically(const fs::path& target, const std::string& content,
                                const fs::path* alsoAs) {
        // The temporary file sits beside the target so the final rename stays within one
        // filesystem.
        fs::path temporary = target;
        temporary += ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
        }
        if (alsoAs != nullptr) {
            std::error_code linkError;
            // A hard link puts the same bytes into the history without writing them twice; where
            // linking fails the file is copied instead.
            fs::create_hard_link(temporary, *alsoAs, linkError);
            if (linkError) fs::copy_file(temporary, *alsoAs, fs::copy_options::overwrite_existing);
        }
        // On POSIX, rename replaces an existing target in one step, so readers see either the old
        // table or the new one.
        fs::rename(temporary, target);
    }

    fs::path dataDir_;
    fs::path received_;
    std::string document_;
    std::string upload_;
    bool uploading_ = false;
    unsigned nextNumber_ = 1;
};

// Shows at most 60 bytes, with control bytes below 0x20 turned into '?' and "..." added when cut;
// a 75-byte text shows its first 60. A multi-byte UTF-8 character may be split at the cut.
std::string printable(const std::string& text) {
    constexpr std::size_t kShown = 60;
    std::string shown;
    for (char c : text.substr(0, kShown)) shown += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    return "\"" + shown + (text.size() > kShown ? "...\"" : "\"");
}

class Server {
public:
    Server(const Options& options, Terminal& terminal) : options_(options), terminal_(terminal) {}

    void listenOn() {
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener_.get() < 0)
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        int yes = 1;
        // SO_REUSEADDR lets a restarted kvterm bind the port while connections of an earlier run
        // are still in TIME_WAIT.
        setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(options_.port);
        if (inet_pton(AF_INET, options_.listen.c_str(), &address.sin_addr) != 1) {
            throw std::runtime_error("not an IPv4 address: " + options_.listen);
        }
        if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_.get(), 8) != 0) {
            throw std::runtime_error("cannot listen on " + options_.listen + ":" +
                                     std::to_string(options_.port) + ": " + std::strerror(errno));
        }
        say("kvterm: listening on %s:%u, data in %s", options_.listen.c_str(),
            unsigned{options_.port}, terminal_.dataDir().c_str());
    }

    void run() {
        // With no timeout waitReadable returns only Ready or Stop, so the loop ends only on a stop
        // signal or an exception.
        while (waitReadable(listener_.get(), -1) == Wait::Ready) {
            sockaddr_in peer{};
            socklen_t peerSize = sizeof peer;
            FileDescriptor connection(accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer),
                                              &peerSize, SOCK_CLOEXEC));
            // A failed accept is skipped and the loop waits for the next connection.
            if (connection.get() < 0) continue;
            char peerText[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
            say("connection from %s:%u", peerText, unsigned{ntohs(peer.sin_port)});
            // Serving blocks until the connection ends, so one client is handled at a time.
            serve(connection.get());
            // After a stop the "connection closed" line is left out and main prints its own last
            // line.
            if (g_stopRequested) break;
            say("connection closed");
        }
    }

private:
    void serve(int fd) {
        // One buffer reused across requests keeps its capacity between frames.
        std::string payload;
        for (;;) {
            unsigned char headerBytes[kvproto::kHeaderSize];
            if (receiveExactly(fd, headerBytes, sizeof headerBytes) != Io::Done) return;
            kvproto::Header header = kvproto::decodeHeader(headerBytes);
            // The announced length is checked before anything is read, so an oversized header
            // closes the connection without a reply and without allocating.
            if (header.length > kvproto::kMaxPayload) {
                say("0x%02x %s announces %u bytes, over the limit of %u; closing the connection",
                    header.command, kvproto::commandName(header.command), header.length,
                    kvproto::kMaxPayload);
                return;
            }
            // A connection closed mid-payload, or a stop signal, ends serving without a reply.
            if (receivePayload(fd, header.length, payload) != Io::Done) return;

            std::string request =
                "0x" + hex(header.command) + " " + kvproto::commandName(header.command);
            // A download's payload is logged as quoted text; other requests only by their size.
            if (header.command == kvproto::kDownload) {
                request += " " + printable(payload);
            } else if (header.length > 0) {
                request += " " + std::to_string(header.length) + " bytes";
            }

            std::string kept;
            // The delay applies to every reply, including those forced by --fail.
            if (options_.delayMs > 0) {
                int keepAlives = 0;
                if (!workWhileKeepingAlive(fd, keepAlives)) return;
                kept = " (" + std::to_string(keepAlives) + " keep-alive)";
            }

            Reply reply;
            // A forced failure answers before the terminal is asked, so its state is left
            // untouched by that request.
            auto failure = options_.failures.find(header.command);
            if (failure != options_.failures.end()) {
                reply.error = true;
                reply.code = failure->second;
                reply.note = "--fail";
            } else {
                reply = terminal_.handle(header.command, payload);
            }

            bool sent = false;
            std::string outcome;
            if (reply.error) {
                auto bytes = kvproto::encodeErrorReply(reply.code);
                sent = sendAll(fd, bytes.data(), bytes.size());
                outcome = "error " + std::to_string(reply.code);
            } else {
                auto bytes = kvproto::encodeHeader(
                    header.command, static_cast<std::uint32_t>(reply.payload.size()));
                // && skips the payload when sending the header already failed.
                sent = sendAll(fd, bytes.data(), bytes.size()) &&
                       sendAll(fd, reply.payload.data(), reply.payload.size());
                outcome = "0x" + hex(header.command);
            }
            // The request line is printed even when sending failed, and only then does the
            // connection end.
            say("%s ->%s %s%s%s%s", request.c_str(), kept.c_str(), outcome.c_str(),
                reply.note.empty() ? "" : " (", reply.note.c_str(), reply.note.empty() ? "" : ")");
            if (!sent) return;
        }
    }

    // The handheld may take its time; it then sends keep-alive headers so that
    // the driver knows it is still there.
    bool workWhileKeepingAlive(int fd, int& keepAlives) {
        using Clock = std::chrono::steady_clock;
        // With a delay of 2500 ms and an interval of 1000 ms it waits 1000, sends, waits 1000,
        // sends, waits 500 and returns with 2 keep-alive frames sent.
        auto deadline = Clock::now() + std::chrono::milliseconds(options_.delayMs);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) return true;
            // fd -1 turns this into a sleep that only a stop signal cuts short; nothing the client
            // sends is read during the delay.
            if (waitReadable(-1, std::min<long>(left, options_.keepAliveMs)) == Wait::Stop)
                return false;
            // No keep-alive is sent when the wait ran up to the deadline, since the real reply
            // follows at once.
            if (Clock::now() >= deadline) return true;
            auto keepAlive = kvproto::encodeHeader(kvproto::kKeepAlive, 0);
            if (!sendAll(fd, keepAlive.data(), keepAlive.size())) return false;
            ++keepAlives;
        }
    }

    // Two lowercase hex digits; the buffer holds two characters and the terminator.
    static std::string hex(std::uint8_t value) {
        char text[3];
        std::snprintf(text, sizeof text, "%02x", value);
        return text;
    }

    // options_ and terminal_ are references to objects owned by main that outlive the server.
    const Options& options_;
    Terminal& terminal_;
    FileDescriptor listener_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
                std::fputs(kUsage, stdout);
                return 0;
            }
        }
        options = parseArguments(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "kvterm: %s\nTry 'kvterm --help'.\n", error.what());
        return 2;
    }

    // The pipe exists before the handlers are installed, so the handler never writes to -1;
    // non-blocking ends keep its write from blocking when the pipe is full.
    if (pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("kvterm: pipe");
        return 1;
    }
    // sa_flags stays 0, without SA_RESTART, so blocking calls return EINTR and the loops recheck
    // the stop flag.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    try {
        // The document is read before listening, so a missing --document file exits with status 1
        // before any client connects.
        std::string document = options.document ? readFile(*options.document) : kSampleDocument;
        Terminal terminal(options.dataDir, std::move(document));
        Server server(options, terminal);
        server.listenOn();
        server.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kvterm: %s\n", error.what());
        return 1;
    }
    // Reached only when run returns after a stop signal.
    say("kvterm: stopped");
    return 0;
}
