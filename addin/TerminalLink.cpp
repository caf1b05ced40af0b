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

LinkTimings linkTimings() {
    LinkTimings timings;
    timings.silenceLimitMs = protocol::kSilenceLimitMs;
#ifdef KV_TEST_SEAMS
    // Test builds only: lets a test see a dead or silent peer given up in
    // seconds. "idle,interval,probes,user timeout ms[,silence ms]".
    if (const char* text = std::getenv("KV_TEST_LINK_TIMINGS")) {
        std::sscanf(text, "%d,%d,%d,%u,%u", &timings.keepIdleSeconds, &timings.keepIntervalSeconds,
                    &timings.keepProbes, &timings.userTimeoutMs, &timings.silenceLimitMs);
    }
#endif
    return timings;
}

// The silence limit as the log names it: "300 s", or "1500 ms" in a test build.
struct SilenceLimit {
    unsigned amount;
    const char* unit;
};

SilenceLimit silenceLimit() {
    const unsigned ms = linkTimings().silenceLimitMs;
    if (ms % 1000 == 0) return {ms / 1000, " s"};
    return {ms, " ms"};
}

}  // namespace

void CAddInNative::configureConnection() {
    // The socket is connected by now: running out of memory here would leave
    // it open behind a failed Open, so the names go into a fixed buffer.
    char refused[128] = {};
    FixedText names(refused, sizeof refused);
    sockcalls::setLinkOptions(socket, linkTimings(), names);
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
    const SilenceLimit limit = silenceLimit();
    LogToFile::log("ERROR ", what, limit.amount, limit.unit, "; the connection is closed");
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
    unsigned char header[kHeaderSize];
    encodeHeader(command, static_cast<std::uint32_t>(length), header);
    if (socket.send(header, kHeaderSize, kNoTimeout) != static_cast<int>(kHeaderSize)) {
        if (socket.errorCode == sockerr::kWriteWaitTimedOut) return failSilence(kNotTakenText);
        LogToFile::log("ERROR Send header: ", socket.errorCode);
        return failTransport();
    }
    // The length field has 32 bits: a longer payload cannot be framed, and
    // sending part of it would leave the terminal reading garbage.
    if (length > 0xFFFFFFFFu || !sendPayload(payload)) {
        if (socket.errorCode == sockerr::kWriteWaitTimedOut) return failSilence(kNotTakenText);
        LogToFile::log("ERROR Send data : ", socket.errorCode);
        return failTransport();
    }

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
