// The framed protocol that the handheld's application speaks on TCP port 9004,
// as kvterm implements it. Every frame starts with a command byte and a 32-bit
// big-endian payload length; the error reply and the keep-alive are the two
// frames whose length field means nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kvproto {

constexpr std::uint16_t kTerminalPort = 9004;
constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kErrorCodeSize = 4;

// The simulator holds whole tables in memory, so it refuses anything larger
// instead of letting a broken or hostile peer make it allocate without bound.
constexpr std::uint32_t kMaxPayload = 1u << 30;

enum Command : std::uint8_t {
    kUpload = 0x10,       // a middle packet: appends to the table in progress
    kUploadFirst = 0x11,  // starts a new table
    kUploadLast = 0x12,   // appends and completes the table
    kUploadAll = 0x13,    // a whole table in one packet
    kTest = 0x20,
    kClear = 0x40,
    kDownload = 0x80,   // payload: request text, "Default" for the plain download
    kError = 0x08,      // reply only: followed by exactly 4 bytes of error code
    kKeepAlive = 0x54,  // reply only: the header alone, may precede any reply
};

// Error codes a terminal puts after an error reply header.
enum TerminalError : std::uint32_t {
    kNoData = 0,
    kNoDocuments = 1,
    kNoCurrentDocument = 2,
    kProtocolError = 3,
};

inline const char* commandName(std::uint8_t command) {
    switch (command) {
        case kUpload: return "upload";
        case kUploadFirst: return "upload-first";
        case kUploadLast: return "upload-last";
        case kUploadAll: return "upload-all";
        case kTest: return "test";
        case kClear: return "clear";
        case kDownload: return "download";
        case kError: return "error";
        case kKeepAlive: return "keep-alive";
        default: return "unknown";
    }
}

inline void putBigEndian32(std::uint32_t value, unsigned char* out) {
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

inline std::uint32_t getBigEndian32(const unsigned char* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

struct Header {
    std::uint8_t command = 0;
    std::uint32_t length = 0;
};

inline std::array<unsigned char, kHeaderSize> encodeHeader(std::uint8_t command,
                                                           std::uint32_t length) {
    std::array<unsigned char, kHeaderSize> bytes{};
    bytes[0] = command;
    putBigEndian32(length, bytes.data() + 1);
    return bytes;
}

inline Header decodeHeader(const unsigned char* bytes) {
    return Header{bytes[0], getBigEndian32(bytes + 1)};
}

// An error reply: the header (length field 0, unused) and the code.
inline std::array<unsigned char, kHeaderSize + kErrorCodeSize> encodeErrorReply(
    std::uint32_t code) {
    std::array<unsigned char, kHeaderSize + kErrorCodeSize> bytes{};
    bytes[0] = kError;
    putBigEndian32(code, bytes.data() + kHeaderSize);
    return bytes;
}

}  // namespace kvproto
