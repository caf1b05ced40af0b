// The pieces of kvhost and kvterm that need neither the library nor a socket.

#include "HostAbi.h"
#include "TerminalProtocol.h"
#include "UploadPackets.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using kvhost::UploadPacket;

std::vector<std::u16string> marksOf(const std::vector<UploadPacket>& packets) {
    std::vector<std::u16string> marks;
    for (const UploadPacket& packet : packets) marks.emplace_back(packet.mark);
    return marks;
}

struct SplitCase {
    const char* name;
    std::u16string text;
    std::size_t packetSize;
    std::vector<std::size_t> lengths;
};

class KvhostPackets : public testing::TestWithParam<SplitCase> {};

TEST_P(KvhostPackets, CutsLikeThePlatformWithoutSplittingSurrogatePairs) {
    const SplitCase& c = GetParam();
    std::vector<UploadPacket> packets = kvhost::splitIntoPackets(c.text, c.packetSize);

    std::vector<std::size_t> lengths;
    std::u16string joined;
    for (const UploadPacket& packet : packets) {
        lengths.push_back(packet.length);
        EXPECT_EQ(packet.offset, joined.size());
        std::u16string piece = c.text.substr(packet.offset, packet.length);
        // Each packet is converted to UTF-8 on its own: it must hold whole pairs.
        if (!piece.empty()) {
            EXPECT_FALSE(piece.back() >= 0xD800 && piece.back() <= 0xDBFF)
                << "packet ends in a high surrogate";
            EXPECT_FALSE(piece.front() >= 0xDC00 && piece.front() <= 0xDFFF)
                << "packet starts with a low surrogate";
        }
        joined += piece;
    }
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(joined, c.text);

    std::vector<std::u16string> marks = marksOf(packets);
    if (packets.size() == 1) {
        EXPECT_EQ(marks.front(), u"last");
    } else {
        EXPECT_EQ(marks.front(), u"first");
        EXPECT_EQ(marks.back(), u"last");
        for (std::size_t i = 1; i + 1 < marks.size(); ++i) EXPECT_EQ(marks[i], u"regular");
    }
}

// U+1F4E6 as a surrogate pair.
const std::u16string kBox = u"\U0001F4E6";

INSTANTIATE_TEST_SUITE_P(
    Kvhost, KvhostPackets,
    testing::Values(SplitCase{"EmptyTableIsOneLastPacket", u"", 10, {0}},
                    SplitCase{"ShortTableIsOneLastPacket", u"<Table/>", 100, {8}},
                    SplitCase{"ExactFitIsOnePacket", u"abcdef", 6, {6}},
                    SplitCase{"OneOverMakesTwo", u"abcdefg", 6, {6, 1}},
                    SplitCase{"MiddlePacketsAreRegular", u"abcdefghij", 3, {3, 3, 3, 1}},
                    SplitCase{
                        "PairAtTheCutMovesToTheNextPacket", u"ab" + kBox + u"cd", 3, {2, 3, 1}},
                    SplitCase{"PairsOnlyWithTheSmallestSize", kBox + kBox + kBox, 2, {2, 2, 2}},
                    SplitCase{"PairsWithAnOddSize", kBox + kBox + kBox, 3, {2, 2, 2}},
                    SplitCase{"CyrillicIsOneUnitEach", u"Молоко", 4, {4, 2}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(KvhostPacketsLimits, RefusesAPacketSizeThatCannotHoldAPair) {
    EXPECT_THROW(kvhost::splitIntoPackets(u"abc", 1), std::invalid_argument);
    EXPECT_THROW(kvhost::splitIntoPackets(u"abc", 0), std::invalid_argument);
}

// The component reaches the platform's objects by slot number, so the slots
// must be where the platform has them, whatever the compiler did.
TEST(KvhostAbi, MemoryManagerAllocatesThroughItsThirdSlot) {
    kvhost::MemoryManager memory;
    void* block = nullptr;
    bool granted = kvhost::callSlot<bool>(&memory, kvhost::kMemoryAllocSlot, &block, 22ul);
    ASSERT_TRUE(granted);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xAB, 22);  // the whole block is writable (ASan checks the size)
    EXPECT_EQ(memory.outstanding(), 1u);
    memory.releaseAll();
    EXPECT_EQ(memory.outstanding(), 0u);
    EXPECT_EQ(memory.allocations(), 1u);
}

TEST(KvhostAbi, ConnectionNotifiesThroughItsTwelfthSlot) {
    kvhost::HostConnection connection;
    for (std::size_t slot = 2; slot < kvhost::kConnectionNotifySlot; ++slot) {
        kvhost::callSlot<void>(&connection, slot);
    }
    EXPECT_EQ(connection.notifications(), 0);
    kvhost::callSlot<void>(&connection, kvhost::kConnectionNotifySlot);
    EXPECT_EQ(connection.notifications(), 1);
}

TEST(KvhostAbi, VariantKeepsValueLengthAndTypeAtTheirOffsets) {
    kvhost::Variant value;
    EXPECT_EQ(value.type(), kvhost::kEmpty);
    const char16_t* text = u"2.60";
    value.setText(text, 4);

    const unsigned char* bytes = value.bytes();
    const char16_t* pointer;
    std::memcpy(&pointer, bytes + 0, sizeof pointer);
    std::uint32_t length;
    std::memcpy(&length, bytes + 8, sizeof length);
    std::uint16_t type;
    std::memcpy(&type, bytes + 60, sizeof type);
    EXPECT_EQ(pointer, text);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(type, 22);
    EXPECT_EQ(value.textPointer(), text);
    EXPECT_EQ(value.textLength(), 4u);
}

TEST(KvtermProtocol, HeadersAreBigEndian) {
    auto download = kvproto::encodeHeader(kvproto::kDownload, 7);
    EXPECT_EQ(std::vector<unsigned char>(download.begin(), download.end()),
              (std::vector<unsigned char>{0x80, 0x00, 0x00, 0x00, 0x07}));

    const unsigned char big[] = {0x13, 0x12, 0x34, 0x56, 0x78};
    kvproto::Header header = kvproto::decodeHeader(big);
    EXPECT_EQ(header.command, 0x13);
    EXPECT_EQ(header.length, 0x12345678u);

    auto error = kvproto::encodeErrorReply(kvproto::kNoDocuments);
    EXPECT_EQ(std::vector<unsigned char>(error.begin(), error.end()),
              (std::vector<unsigned char>{0x08, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x01}));
}

}  // namespace
