// The link to the terminal: connecting directly or through adb forwarding,
// and one framed request and reply at a time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "AddInNative.h"
#include "FixedText.h"
#include "LogToFile.h"
#include "Protocol.h"
#include "RunCommand.h"
#include "SockErrors.h"
#include "SocketCalls.h"
#include "Texts.h"
#include "utf.h"

namespace {

// The most recent adb command line, shared by every component object.
char g_adbCommand[260];

// The wrapper counts bytes in an int: a transfer of 2 GiB or more goes in parts.
constexpr unsigned kLargestTransfer = 1u << 30;

// Host text goes out as UTF-8 in pieces of this size from one buffer, never
// as a whole second copy of the table. Measured against 64 and 256 KiB on a
// 64 MiB table: fewer, larger sends cost the least, within a tenth of sending
// the converted text with no check at all.
constexpr std::size_t kTextPieceBytes = 1024 * 1024;

// Held from "adb start-server" until the connection is made. adb's forwards
// belong to the whole machine: another object's "forward --remove-all"
// between our forward and our connect would take our route away, and the
// command buffer above is shared as well.
std::mutex g_usbRouteMutex;

void ExecADB(const char* subcommand) {
    std::snprintf(g_adbCommand, sizeof g_adbCommand, "adb %s", subcommand);
    runAdbCommandLine(g_adbCommand);
}

#ifdef KV_TEST_SEAMS
// Test builds only: widens the gap between the last adb command and the
// connect, where another object's adb commands must not come in.
void pauseBeforeUsbConnect() {
    if (const char* text = std::getenv("KV_TEST_USB_CONNECT_DELAY_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(text)));
    }
}
#else
void pauseBeforeUsbConnect() {}
#endif

// TCP keepalive and user timeout: a terminal that vanished (battery, Wi-Fi)
// ends the exchange within about a minute, while one that works slowly and
// sends keep-alive frames is never cut off.
using sockcalls::LinkTimings;

// The link's socket options, and the bound on a reply of keep-alives alone.
struct LinkBounds {
    LinkTimings timings;
    unsigned keepAliveCeilingMs = protocol::kKeepAliveCeilingMs;
};

LinkBounds linkBounds() {
    LinkBounds bounds;
    bounds.timings.silenceLimitMs = protocol::kSilenceLimitMs;
#ifdef KV_TEST_SEAMS
    // Test builds only: lets a test see a dead or silent peer given up in
    // seconds. "idle,interval,probes,user timeout ms[,silence ms[,ceiling ms]]".
    if (const char* text = std::getenv("KV_TEST_LINK_TIMINGS")) {
        LinkTimings& t = bounds.timings;
        std::sscanf(text, "%d,%d,%d,%u,%u,%u", &t.keepIdleSeconds, &t.keepIntervalSeconds,
                    &t.keepProbes, &t.userTimeoutMs, &t.silenceLimitMs,
                    &bounds.keepAliveCeilingMs);
    }
#endif
    return bounds;
}

// A bound as the log names it: "300 s", "30 min", or "1500 ms" in a test build.
struct Amount {
    unsigned number;
    const char* unit;
};

Amount inSeconds(unsigned ms) {
    if (ms % 1000 == 0) return {ms / 1000, " s"};
    return {ms, " ms"};
}

Amount inMinutes(unsigned ms) {
    if (ms % 60000 == 0) return {ms / 60000, " min"};
    return inSeconds(ms);
}

#ifdef KV_TEST_SEAMS
// Test builds only: bytes added to an upload's counted UTF-8 length, so that
// a test can have a table of 4 GiB or more refused without holding one.
std::uint64_t countedLengthExtra() {
    const char* text = std::getenv("KV_TEST_UPLOAD_EXTRA_BYTES");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}
#else
std::uint64_t countedLengthExtra() {
    return 0;
}
#endif

}  // namespace

std::uint64_t CAddInNative::countedUtf8Length(std::uint64_t scanned) {
    return scanned + countedLengthExtra();
}

bool CAddInNative::refuseUnannounceable(std::uint64_t length, const char* method) {
    if (length <= protocol::kLargestPayload) return false;
    LogToFile::log("ERROR ", method, ": ", length,
                   " bytes of UTF-8 cannot be announced in one frame, which holds at most ",
                   protocol::kLargestPayload, "; nothing sent");
    lastError = texts::kProtocolError;
    return true;
}

void CAddInNative::configureConnection() {
    // The socket is connected by now: running out of memory here would leave
    // it open behind a failed Open, so the names go into a fixed buffer.
    char refused[128] = {};
    FixedText names(refused, sizeof refused);
    userTimeoutGivenMs_ = sockcalls::setLinkOptions(socket, linkBounds().timings, names);
    if (names.empty()) return;
    // The options are a refinement: the link works without them. The socket
    // keeps its first error for the log lines of a later failed transfer,
    // which must show that failure's cause, not this one.
    socket.clearError();
    LogToFile::log("ERROR link options not set: ", refused,
                   "; the connection is used without them");
}

bool CAddInNative::connectTo(const char* host) {
    LogToFile::log("creating socket at address: ", host);
    socket.create(0, protocol::kTerminalPort, host, false, protocol::kTcpProtocol, 1);
    if (!socket.connect_s()) {
        socket.close();
        lastError = texts::kNoConnection;
        return false;
    }
    configureConnection();
    return true;
}

bool CAddInNative::open() {
    if (socket.handle != -1) return true;
    // Four bytes with the terminator: only the exact text matches.
    if (std::memcmp(address, texts::kUsbAddress, sizeof texts::kUsbAddress) != 0) {
        return connectTo(address);
    }
    std::lock_guard<std::mutex> route(g_usbRouteMutex);
    ExecADB("start-server");
    ExecADB("forward --remove-all");
    ExecADB("forward tcp:9004 tcp:9004");
    pauseBeforeUsbConnect();
    return connectTo(protocol::kLoopbackHost);
}

bool CAddInNative::close() {
    LogToFile::log("close");
    socket.close();
    return true;
}

bool CAddInNative::failTransport() {
    lastError = texts::kNetworkError;
    socket.close();
    return false;
}

// A reply for another command is a fault of the terminal's, not of the
// link: the reply was read whole, so the link stays usable.
bool CAddInNative::failProtocol() {
    lastError = texts::kProtocolError;
    return false;
}

bool CAddInNative::sendBytes(const unsigned char* data, std::uint64_t length) {
    if (length == 0) {
        return socket.send(const_cast<unsigned char*>(data), 0, protocol::kNoTimeout) == 0;
    }
    while (length > 0) {
        const unsigned chunk =
            static_cast<unsigned>(std::min<std::uint64_t>(length, kLargestTransfer));
        if (socket.send(const_cast<unsigned char*>(data), chunk, protocol::kNoTimeout) !=
            static_cast<int>(chunk)) {
            return false;
        }
        data += chunk;
        length -= chunk;
    }
    return true;
}

bool CAddInNative::prepareTextPiece() {
    return textPiece_.size() >= kTextPieceBytes || textPiece_.allocate(kTextPieceBytes);
}

bool CAddInNative::sendText(const char16_t* text, std::size_t units) {
    unsigned char* piece = textPiece_.data();
    // Three bytes at most for each unit; a surrogate pair (four bytes) is
    // never split between two pieces.
    constexpr std::size_t kUnitsPerPiece = kTextPieceBytes / 3;
    while (units > 0) {
        std::size_t take = std::min(units, kUnitsPerPiece);
        if (take < units && utf::isHighSurrogate(text[take - 1])) --take;
        const std::size_t bytes = utf::encodeUtf16(text, take, reinterpret_cast<char*>(piece));
        if (!sendBytes(piece, bytes)) return false;
        text += take;
        units -= take;
    }
    return true;
}

bool CAddInNative::sendPayload(const RequestPayload& payload) {
    if (payload.text == nullptr) return sendBytes(payload.bytes, payload.length);
    return sendText(payload.text, payload.textUnits);
}

bool CAddInNative::failSilence(const char* what) {
    const Amount limit = inSeconds(linkBounds().timings.silenceLimitMs);
    LogToFile::log("ERROR ", what, limit.number, limit.unit, "; the connection is closed");
    return failTransport();
}

// A send that failed: the silence limit, the system's own user timeout (on
// Linux it also ends a connection whose peer's window stayed shut), or any
// other failure, each logged as what it was.
bool CAddInNative::failSend(const char* line) {
    if (socket.errorCode == sockerr::kWriteWaitTimedOut) return failSilence(protocol::kNotTakenText);
    if (socket.errorCode == sockerr::kSendFailed && socket.systemTimedOut()) {
        // The figure the system was given, not the one asked for.
        if (userTimeoutGivenMs_ == 0) {
            LogToFile::log("ERROR ", protocol::kSystemEndedText, protocol::kSystemOwnLimitText,
                           "; the system ended the connection");
        } else {
            const Amount limit = inSeconds(userTimeoutGivenMs_);
            LogToFile::log("ERROR ", protocol::kSystemEndedText, limit.number, limit.unit,
                           "; the system ended the connection");
        }
        return failTransport();
    }
    LogToFile::log(line, socket.errorCode);
    return failTransport();
}

bool CAddInNative::failEndedWhileIdle() {
    LogToFile::log("ERROR ", protocol::kEndedWhileIdleText);
    return failTransport();
}

// A short read that the socket's silence limit ended is logged as such, once;
// any other as the caller's own line.
bool CAddInNative::receivedSilence() const {
    return socket.errorCode == sockerr::kReadWaitTimedOut;
}

bool CAddInNative::sendCommand(std::uint8_t command, const unsigned char* data,
                               std::uint64_t length, ByteBuffer* outData) {
    RequestPayload payload;
    payload.bytes = data;
    payload.length = length;
    return sendCommand(command, payload, outData);
}

bool CAddInNative::sendCommand(std::uint8_t command, const RequestPayload& payload,
                               ByteBuffer* outData) {
    using namespace protocol;
    LogToFile::log("sendCommand");
    if (socket.handle == -1) {
        lastError = texts::kNoConnection;
        return false;
    }

    const std::uint64_t length = payload.length;
    if (refuseUnannounceable(length, "sendCommand")) return false;
    unsigned char header[kHeaderSize];
    encodeHeader(command, static_cast<std::uint32_t>(length), header);
    const int headerSent = socket.send(header, kHeaderSize, kNoTimeout);
    if (headerSent != static_cast<int>(kHeaderSize)) {
        if (headerSent < 0 && socket.errorCode == sockerr::kSendFailed &&
            socket.systemTimedOut()) {
            return failEndedWhileIdle();
        }
        return failSend("ERROR Send header: ");
    }
    if (!sendPayload(payload)) return failSend("ERROR Send data : ");

    // On the wrapper's clock, which the tests of the link's bounds drive.
    const std::uint32_t awaitedSince = GetTickCount();
    const unsigned ceilingMs = linkBounds().keepAliveCeilingMs;
    std::uint8_t reply = 0;
    for (;;) {
        int received = socket.recv(header, kHeaderSize, kNoTimeout);
        if (received != static_cast<int>(kHeaderSize)) {
            if (receivedSilence()) return failSilence(kNoReplyText);
            LogToFile::log("ERROR Read cmd ", received, " uint8_ts instead of ", kHeaderSize,
                           ", socket last error: ", socket.errorCode);
            return failTransport();
        }
        reply = header[0];
        if (reply == CMD_ERROR) {
            unsigned char code[kErrorCodeSize];
            received = socket.recv(code, kErrorCodeSize, kNoTimeout);
            if (received != static_cast<int>(kErrorCodeSize)) {
                if (receivedSilence()) return failSilence(kNoReplyText);
                LogToFile::log("ERROR Read errcode ", received, " uint8_ts instead of ",
                               kErrorCodeSize, ", socket last error: ", socket.errorCode);
                return failTransport();
            }
            const std::uint32_t terminalCode = getBigEndian32(code);
            LogToFile::log("Has Error1: ", terminalCode);
            lastError = driverErrorFromTerminal(terminalCode);
            socket.close();
            return false;
        }
        // Keep-alive: the terminal is still working; its length field means nothing.
        if (reply != CMD_KEEPALIVE) break;
        if (static_cast<std::uint32_t>(GetTickCount() - awaitedSince) >= ceilingMs) {
            const Amount ceiling = inMinutes(ceilingMs);
            LogToFile::log("ERROR ", kOnlyKeepAlivesText, ceiling.number, ceiling.unit,
                           "; the connection is closed");
            return failTransport();
        }
    }

    const std::uint32_t payloadLength = getBigEndian32(header + 1);
    if (payloadLength == 0) {
        if (reply != command) return failProtocol();
        if (outData != nullptr) outData->release();
        return true;
    }

    LogToFile::log("Await uint8_ts: ", payloadLength);
    ByteBuffer received;
    std::uint32_t got = 0;
    while (got < payloadLength) {
        if (got == received.size() &&
            !received.grow(
                nextPayloadCapacity(static_cast<std::uint32_t>(received.size()), payloadLength))) {
            LogToFile::log("ERROR no memory for a payload of ", payloadLength, " bytes");
            return failTransport();
        }
        const unsigned missing =
            static_cast<unsigned>(std::min<std::size_t>(received.size() - got, kLargestTransfer));
        const int count = socket.recv(received.data() + got, missing, kNoTimeout);
        LogToFile::log("Read uint8_ts: ", count);
        if (count != static_cast<int>(missing) && receivedSilence()) {
            return failSilence(kNoReplyText);
        }
        if (count <= 0) return failTransport();
        got += static_cast<std::uint32_t>(count);
    }
    if (reply != command) return failProtocol();
    if (outData != nullptr) *outData = std::move(received);
    return true;
}
