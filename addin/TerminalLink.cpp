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
#include "SocketCalls.h"
#include "Texts.h"

namespace {

// The most recent adb command line, shared by every component object.
char g_adbCommand[260];

// The wrapper counts bytes in an int: a transfer of 2 GiB or more goes in parts.
constexpr unsigned kLargestTransfer = 1u << 30;

// A reply's memory grows with the bytes that really arrive, from this much
// and doubling: the announced length is only the peer's word. A wrong address
// that reaches some other service on the port ("HTTP/1.1" read as a command
// and a length of about 1.4 GB) must not make the host hold that much, nor
// take that much of a 32-bit process's address space, while it stalls.
constexpr std::uint32_t kFirstPayloadBlock = 1u << 20;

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
#ifdef KV_TEST_SEAMS
    // Test builds only: lets a test see a dead peer detected in seconds.
    if (const char* text = std::getenv("KV_TEST_LINK_TIMINGS")) {
        std::sscanf(text, "%d,%d,%d,%u", &timings.keepIdleSeconds, &timings.keepIntervalSeconds,
                    &timings.keepProbes, &timings.userTimeoutMs);
    }
#endif
    return timings;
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
    LogToFile::log("ERROR link options not set: ", refused, "; the connection is used without them");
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

bool CAddInNative::sendPayload(const unsigned char* data, std::uint64_t length) {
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

bool CAddInNative::sendCommand(std::uint8_t command, const unsigned char* data,
                               std::uint64_t length, ByteBuffer* outData) {
    using namespace protocol;
    LogToFile::log("sendCommand");
    if (socket.handle == -1) {
        lastError = texts::kNoConnection;
        return false;
    }

    unsigned char header[kHeaderSize];
    encodeHeader(command, static_cast<std::uint32_t>(length), header);
    if (socket.send(header, kHeaderSize, kNoTimeout) != static_cast<int>(kHeaderSize)) {
        LogToFile::log("ERROR Send header: ", socket.errorCode);
        return failTransport();
    }
    // The length field has 32 bits: a longer payload cannot be framed, and
    // sending part of it would leave the terminal reading garbage.
    if (length > 0xFFFFFFFFu || !sendPayload(data, length)) {
        LogToFile::log("ERROR Send data : ", socket.errorCode);
        return failTransport();
    }

    std::uint8_t reply = 0;
    for (;;) {
        int received = socket.recv(header, kHeaderSize, kNoTimeout);
        if (received != static_cast<int>(kHeaderSize)) {
            LogToFile::log("ERROR Read cmd ", received, " uint8_ts instead of ", kHeaderSize,
                           ", socket last error: ", socket.errorCode);
            return failTransport();
        }
        reply = header[0];
        if (reply == CMD_ERROR) {
            unsigned char code[kErrorCodeSize];
            received = socket.recv(code, kErrorCodeSize, kNoTimeout);
            if (received != static_cast<int>(kErrorCodeSize)) {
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
    ByteBuffer payload;
    std::uint32_t got = 0;
    while (got < payloadLength) {
        if (got == payload.size()) {
            const std::uint32_t larger = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                payloadLength, std::max<std::uint64_t>(kFirstPayloadBlock, std::uint64_t{got} * 2)));
            if (!payload.grow(larger)) {
                LogToFile::log("ERROR no memory for a payload of ", payloadLength, " bytes");
                return failTransport();
            }
        }
        const unsigned missing =
            static_cast<unsigned>(std::min<std::size_t>(payload.size() - got, kLargestTransfer));
        int received = socket.recv(payload.data() + got, missing, kNoTimeout);
        LogToFile::log("Read uint8_ts: ", received);
        if (received <= 0) return failTransport();
        got += static_cast<std::uint32_t>(received);
    }
    if (reply != command) return failProtocol();
    if (outData != nullptr) *outData = std::move(payload);
    return true;
}
