#include "UploadPackets.h"

#include <algorithm>
#include <stdexcept>

namespace kvhost {

namespace {

bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

}  // namespace

std::vector<UploadPacket> splitIntoPackets(const std::u16string& text, std::size_t packetSize) {
    if (packetSize < 2) throw std::invalid_argument("packet size must be at least 2 characters");

    std::vector<UploadPacket> packets;
    std::size_t offset = 0;
    do {
        std::size_t length = std::min(packetSize, text.size() - offset);
        // Each packet is converted to UTF-8 on its own, so half a pair would
        // be malformed on both sides of the cut.
        if (offset + length < text.size() && isHighSurrogate(text[offset + length - 1])) --length;
        packets.push_back(UploadPacket{offset, length, u"regular"});
        offset += length;
    } while (offset < text.size());

    packets.front().mark = u"first";
    packets.back().mark = u"last";
    return packets;
}

}  // namespace kvhost
