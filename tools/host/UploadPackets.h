// How the platform cuts a table into UploadTable calls: the first packet is
// marked "first", the middle ones "regular", the final one "last"; a table that
// fits in one packet goes alone, marked "last".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kvhost {

constexpr std::size_t kDefaultPacketSize = 65536;  // UTF-16 units per packet

struct UploadPacket {
    std::size_t offset = 0;  // in UTF-16 units
    std::size_t length = 0;
    const char16_t* mark = u"";
};

// Splits `text` into packets of at most `packetSize` units (at least 2, so that
// a surrogate pair always fits), never between the two units of a pair. An
// empty text still makes one packet.
std::vector<UploadPacket> splitIntoPackets(const std::u16string& text, std::size_t packetSize);

}  // namespace kvhost
