/*
 * Supplies the test fixtures shared by the end-to-end tests. TempDir makes a unique folder and
 * removes it when destroyed. readFile, writeFile and sampleTable produce and read the files that
 * tests feed to the programs. Kvterm starts the kvterm program as a child process and reads its
 * printed log. TerminalClient speaks the framed protocol to it over TCP. The Kvterm constructor
 * returns only after the child has printed its listening line, so a TerminalClient made afterwards
 * can connect at once. Every client socket read or write is bounded by the 30 s limits set at
 * connect, so a silent peer becomes an exception instead of a hung test.
 */
#include "TerminalFixture.h"

#include "KvtermLines.h"
#include "TerminalProtocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kvtest {

// mkdtemp replaces the trailing XXXXXX in place, so it needs the string's own writable buffer; it
// creates the folder with a unique name and owner-only access, and returns null on failure.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvtools-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// Uses the error_code overload so the destructor never throws, even when the folder is already
// gone or partly unremovable.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
    // Binary mode keeps bytes as they are, with no newline translation; the whole file is read
    // through stream iterators, and a file that cannot be opened throws instead of reading as
    // empty.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// With i added to 1000000000, every barcode is "46" plus ten digits, e.g. 461000000000 for row 0.
// Quantity cycles through 1..9 and is never zero. Zero records gives just the opening and closing
// Table lines.
std::string sampleTable(int records) {
    std::string table = "<Table>\n";
    for (int i = 0; i < records; ++i) {
        table += "<Record BarCode=\"46" + std::to_string(1000000000 + i) + "\" Quantity=\"" +
                 std::to_string(i % 9 + 1) + "\" Name=\"Товар №" + std::to_string(i) +
                 " \xF0\x9F\x93\xA6\"/>\n";
    }
    return table + "</Table>\n";
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    // trunc replaces any earlier content. The failure state is sticky, so the flush check also
    // catches a failed open or write.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

Kvterm::Kvterm(const std::string& address, const std::filesystem::path& dataDir,
               const std::vector<std::string>& extraArgs)
    : address_(address) {
    std::vector<std::string> argv = {KVTERM_PATH, "--listen", address, "--data-dir",
                                     dataDir.string()};
    // Extra arguments come after the fixed listen and data-dir options.
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<ChildProcess>(argv);
    std::string listening =
        kvlines::listeningLine(address, kvproto::kTerminalPort, dataDir.string());
    // Waits for exactly the line kvterm prints once it is listening, built by the same kvlines
    // formatter the unit tests check. If it times out, process_ is already constructed, so it is
    // destroyed as the constructor throws, and the exception carries the child's error output.
    if (!process_->waitForOutput(listening, kStartTimeout)) {
        throw std::runtime_error("kvterm did not start listening on " + address + ": " +
                                 process_->standardError());
    }
}

std::string Kvterm::logAfter(std::size_t connections) {
    // The count makes this wait until the connection-closed line has been printed that many times
    // in total, not since the last call. The returned text is the whole output so far.
    if (!process_->waitForOutput(kvlines::kConnectionClosedLine, kRunTimeout, connections)) {
        throw std::runtime_error("kvterm did not finish " + std::to_string(connections) +
                                 " connection(s):\n" + process_->standardOutput());
    }
    return process_->standardOutput();
}

std::optional<int> Kvterm::stop() {
    // Sends SIGTERM, then returns whatever waitForExit reports within kRunTimeout.
    process_->sendSignal(SIGTERM);
    return process_->waitForExit(kRunTimeout);
}

TerminalClient::TerminalClient(const std::string& address) {
    // SOCK_CLOEXEC keeps this socket out of any child process the test starts later.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // After 30 s without progress, recv and send fail with a timeout error, which the methods
    // below turn into exceptions.
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kvproto::kTerminalPort);
    inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    // A constructor that throws runs no destructor, so the descriptor is closed here before
    // throwing.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        close(fd_);
        throw std::runtime_error("cannot connect to " + address);
    }
}

TerminalClient::~TerminalClient() {
    close(fd_);
}

void TerminalClient::sendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may write only part of the buffer, so the loop continues from the offset reached.
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE, which would
        // end the whole test process.
        ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

void TerminalClient::sendFrame(std::uint8_t command, const std::string& payload) {
    auto header = kvproto::encodeHeader(command, static_cast<std::uint32_t>(payload.size()));
    // Header and payload go out in one call, so the peer sees them as one contiguous byte stream.
    sendRaw(std::string(header.begin(), header.end()) + payload);
}

void TerminalClient::receiveExactly(void* buffer, std::size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = recv(fd_, bytes + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 is an orderly close. A negative return other than EINTR, including the
        // receive timeout, is treated as a failure as well.
        if (n <= 0) throw std::runtime_error("the terminal closed the connection or went silent");
        got += static_cast<std::size_t>(n);
    }
}

Reply TerminalClient::receiveReply() {
    Reply reply;
    for (;;) {
        unsigned char header[kvproto::kHeaderSize];
        receiveExactly(header, sizeof header);
        kvproto::Header decoded = kvproto::decodeHeader(header);
        reply.command = decoded.command;
        reply.length = decoded.length;
        // A keep-alive is counted and skipped without reading any payload, so its length field is
        // ignored. command and length always hold the last header read.
        if (decoded.command == kvproto::kKeepAlive) {
            ++reply.keepAlives;
            continue;
        }
        if (decoded.command == kvproto::kError) {
            // An error reply is followed by a fixed-size code, read whatever its length field
            // says; the code is decoded big-endian.
            unsigned char code[kvproto::kErrorCodeSize];
            receiveExactly(code, sizeof code);
            reply.errorCode = kvproto::getBigEndian32(code);
            return reply;
        }
        // For any other command, the header's length decides how many payload bytes to wait for.
        reply.payload.resize(decoded.length);
        receiveExactly(reply.payload.data(), reply.payload.size());
        return reply;
    }
}

Reply TerminalClient::exchange(std::uint8_t command, const std::string& payload) {
    sendFrame(command, payload);
    return receiveReply();
}

std::string TerminalClient::receiveUntilClosed() {
    std::string bytes;
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // A reset counts as a close, like end of stream, and the bytes already received are
        // returned. A timeout or any other error throws instead.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return bytes;
        if (n < 0) throw std::runtime_error("the terminal neither answered nor hung up");
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

bool TerminalClient::peerClosed() {
    char byte;
    for (;;) {
        // Reads one byte: true on end of stream or a reset. If a byte arrives, it is consumed and
        // false is returned. A timeout also returns false.
        ssize_t n = recv(fd_, &byte, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
}

}  // namespace kvtest
