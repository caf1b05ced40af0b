// The terminal's wire format: a command byte, a 32-bit big-endian payload
// length, the payload.
#pragma once

#include <cstdint>

#include "Texts.h"

namespace protocol {

inline constexpr unsigned short kTerminalPort = 9004;
inline constexpr char kLoopbackHost[] = "127.0.0.1";
// The protocol number of TCP, as the socket wrapper takes it.
inline constexpr int kTcpProtocol = 6;

enum Command : std::uint8_t {
    CMD_ERROR = 0x08,
    CMD_UPLOAD = 0x10,
    CMD_UPLOAD_FIRST = 0x11,
    CMD_UPLOAD_LAST = 0x12,
    CMD_UPLOAD_ALL = 0x13,
    CMD_TEST = 0x20,
    CMD_CLEAR = 0x40,
    CMD_KEEPALIVE = 0x54,
    CMD_DOWNLOAD = 0x80,
};

inline constexpr unsigned kHeaderSize = 5;
inline constexpr unsigned kErrorCodeSize = 4;
// The wrapper reads this limit as "no limit": a terminal may work for as long
// as it needs, sending keep-alive frames meanwhile.
inline constexpr unsigned kNoTimeout = 0xFFFFFFFFu;

// A terminal whose application has hung keeps its connection: the phone's
// kernel still answers TCP keep-alive probes. So while a reply is awaited, a
// terminal that sends no byte at all for this long is given up, and so is one
// that takes no byte of a request for this long. The count runs from the
// moment bytes last moved, whatever signals the host's thread takes meanwhile.
// A working terminal sends keep-alive frames, each of which starts the wait
// afresh; nor is a reply that keeps arriving, however slowly, ever cut off.
inline constexpr unsigned kSilenceLimitMs = 300000;
// A terminal whose worker has hung while its keep-alive timer still runs
// would hold the host's thread for good: a reply of which nothing but
// keep-alive frames has come for this long is given up. Any byte of the
// reply itself ends this bound's hold.
inline constexpr unsigned kKeepAliveCeilingMs = 30 * 60 * 1000;

// The day log's lines when a bound ends an exchange, which doctor looks for:
// "ERROR ", one of these, the figure and "; the connection is closed" (the
// first three), or "; the system ended the connection" (the last, the link's
// user timeout, for a terminal that took nothing while the system waited).
inline constexpr char kNoReplyText[] = "no reply from the terminal: nothing arrived for ";
inline constexpr char kOnlyKeepAlivesText[] =
    "no reply from the terminal: only keep-alives arrived for ";
inline constexpr char kNotTakenText[] = "the terminal takes no data: nothing went out for ";
// Begins as kNotTakenText does: a reader that tells the two apart looks for
// this one first.
inline constexpr char kSystemEndedText[] =
    "the terminal takes no data: nothing went out for about ";
// What follows kSystemEndedText where the system refused the link's user
// timeout: its own retransmission limit, some minutes, ended the connection.
inline constexpr char kSystemOwnLimitText[] =
    "as long as the system retransmits (minutes: it refused the link's user timeout)";
// The request's header could not go out at all: at the start of an exchange
// nothing is left unacknowledged (the terminal's last reply acknowledged it
// all), so a send error here means the system had already given the link
// up, its keep-alive probes unanswered while the link was idle. The whole
// line after "ERROR ".
inline constexpr char kEndedWhileIdleText[] =
    "the terminal stopped answering while the link was idle (off, asleep or out of Wi-Fi), and "
    "the system ended the connection; the driver noticed on this call, before sending anything";

// The frame's length field has 32 bits. A longer payload cannot be
// announced: cut to 32 bits, the length would tell the terminal something
// false (a table of exactly 4 GiB would read as an empty one).
inline constexpr std::uint64_t kLargestPayload = 0xFFFFFFFFu;

// A reply's memory grows with the bytes that really arrive, from this much
// and doubling: the announced length is only the peer's word. A wrong address
// that reaches some other service on the port ("HTTP/1.1" read as a command
// and a length of about 1.4 GB) must not make the host hold that much, nor
// take that much of a 32-bit process's address space, while it stalls.
inline constexpr std::uint32_t kFirstPayloadBlock = 1u << 20;

// The capacity after `held` bytes of a reply of `announced` bytes have
// arrived: doubling keeps the copies of a growth that moves the block (on
// Windows) at twice the payload in all.
inline std::uint32_t nextPayloadCapacity(std::uint32_t held, std::uint32_t announced) noexcept {
    const std::uint64_t doubled =
        held < kFirstPayloadBlock ? kFirstPayloadBlock : std::uint64_t{held} * 2;
    return static_cast<std::uint32_t>(doubled < announced ? doubled : announced);
}

inline void putBigEndian32(std::uint32_t value, unsigned char* out) noexcept {
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

inline std::uint32_t getBigEndian32(const unsigned char* in) noexcept {
    return (std::uint32_t(in[0]) << 24) | (std::uint32_t(in[1]) << 16) |
           (std::uint32_t(in[2]) << 8) | std::uint32_t(in[3]);
}

inline void encodeHeader(std::uint8_t command, std::uint32_t length,
                         unsigned char out[kHeaderSize]) noexcept {
    out[0] = command;
    putBigEndian32(length, out + 1);
}

// A terminal error code c becomes driver code c + 4. Codes too large for
// that sum to stay a positive 32-bit number would wrap round to 0 ("no
// error") or to a negative code, so they count as a protocol error.
inline constexpr std::uint32_t kLargestMappedTerminalCode = 0x7FFFFFFBu;

inline std::int32_t driverErrorFromTerminal(std::uint32_t terminalCode) noexcept {
    if (terminalCode > kLargestMappedTerminalCode) return texts::kProtocolError;
    return static_cast<std::int32_t>(terminalCode + 4u);
}

}  // namespace protocol
