// The lines kvterm prints on stdout, one per event, and how they are read
// back. kvsoak checks every driver call against the line kvterm printed for
// its request, and kvterm's own tests read the same lines, so the format lives
// here and nowhere else:
//
//   kvterm: listening on 127.0.4.1:9004, data in /tmp/kvsoak-x/data
//   connection from 127.0.0.1:40312
//   0x12 upload-last 300 bytes -> 0x12 (table of 900 bytes saved as received/table-0002.xml)
//   0x80 download "Default" -> (2 keep-alive) error 1 (--fail)
//   connection closed
//   kvterm: stopped
//
// Under --chaos every request line starts with "#N", the request's number
// since start-up, and a request that went wrong names its fault:
//
//   #16 0x80 download "Default" -> fault hang-up-before-reply: hung up (not applied)
//   #17 0x20 test -> fault hang-up-in-header: 2 of 5 header bytes sent, then hung up (not applied)
//   #18 0x20 test -> fault delay: 120 ms; 0x20
//   #19 0x40 clear -> fault keep-alive-burst: 2 frames, length fields 0 77; the connection broke
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvlines {

enum class FaultKind : std::uint8_t {
    HangUpBeforeReply,
    HangUpInHeader,
    HangUpInPayload,  // downloads only: the other replies have no payload
    ErrorReply,
    KeepAliveBurst,
    Delay,
    OtherCommand,  // a reply for another command, with or without a payload
};

constexpr FaultKind kFaultKinds[] = {
    FaultKind::HangUpBeforeReply, FaultKind::HangUpInHeader, FaultKind::HangUpInPayload,
    FaultKind::ErrorReply,        FaultKind::KeepAliveBurst, FaultKind::Delay,
    FaultKind::OtherCommand,
};
constexpr std::size_t kFaultKindCount = std::size(kFaultKinds);

// "hang-up-in-payload", "error-reply", ...
const char* faultName(FaultKind kind);
std::optional<FaultKind> faultNamed(std::string_view name);

// A burst of keep-alive frames or a wait is followed by the request's own
// reply; every other fault takes the reply's place.
constexpr bool endsInGenuineReply(FaultKind kind) {
    return kind == FaultKind::KeepAliveBurst || kind == FaultKind::Delay;
}

// What a fault did, as its line tells it. Only the fields of its kind mean
// anything.
struct FaultReport {
    FaultKind kind = FaultKind::Delay;
    std::uint32_t bytesSent = 0;    // hang-up in the header or the payload: sent before it
    std::uint32_t bytesDue = 0;     // ... of the header's or the payload's size
    std::uint32_t code = 0;         // error reply
    std::uint32_t lengthField = 0;  // error reply: its length field, which means nothing
    std::vector<std::uint32_t> keepAliveLengths;  // burst: one length field per frame
    std::uint32_t delayMs = 0;
    std::uint8_t command = 0;       // reply for another command
    std::uint32_t payloadSize = 0;  // ... and the size of its payload

    bool operator==(const FaultReport& other) const;
};

// How a request ended.
enum class Ending : std::uint8_t {
    Reply,            // its own reply went out, perhaps after a burst or a wait
    ErrorReply,       // kvterm refused it (--fail, or a request out of order)
    NotApplied,       // a fault took the reply's place; the terminal is as it was
    ConnectionBroke,  // the driver went away during a burst or a wait
};

struct RequestLine {
    std::optional<std::uint64_t> number;  // "#N", under --chaos only
    std::uint8_t command = 0;
    std::string payloadShown;  // showPayload(): the request text of a download, else its size
    std::optional<std::uint32_t> keepAlives;  // sent while working, under --delay only
    std::optional<FaultReport> fault;
    Ending ending = Ending::Reply;
    std::uint32_t errorCode = 0;  // Ending::ErrorReply
    std::string note;             // what the terminal did, for people; may be empty

    bool operator==(const RequestLine& other) const;
};

// How a request line shows the request's payload: a download's request text
// in quotes (control characters as '?', long texts cut short), "N bytes" for
// any other payload, nothing for none.
std::string showPayload(std::uint8_t command, std::string_view payload);

std::string formatRequestLine(const RequestLine& line);
// Nothing when `text` is not a well-formed request line.
std::optional<RequestLine> parseRequestLine(std::string_view text);

std::string listeningLine(const std::string& address, std::uint16_t port,
                          const std::string& dataDir);
std::string connectionFromLine(const std::string& peerAddress, std::uint16_t peerPort);
constexpr const char kConnectionClosedLine[] = "connection closed";
constexpr const char kStoppedLine[] = "kvterm: stopped";
// A request that announces more than kvterm accepts; the connection is closed.
std::string overLimitLine(std::uint8_t command, std::uint32_t length, std::uint32_t limit);

enum class LineKind { Listening, ConnectionFrom, ConnectionClosed, Request, Stopped, Other };
LineKind kindOfLine(std::string_view text);

}  // namespace kvlines
