// The pieces of kvhost and kvterm that need neither the library nor a socket.

#include "DayLog.h"
#include "ExternalProgram.h"
#include "HostAbi.h"
#include "TerminalProtocol.h"
#include "UploadPackets.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

TEST(KvhostDayLogLines, NamesTheFileByTheLocalDate) {
    std::tm day{};
    day.tm_year = 2024 - 1900;
    day.tm_mon = 4;
    day.tm_mday = 17;
    day.tm_hour = 14;
    day.tm_isdst = -1;
    EXPECT_EQ(kvhost::dayLogPath(std::mktime(&day)), "/tmp/1C_log_2024-05-17.log");
}

TEST(KvhostDayLogLines, ErrorLinesAreThoseWithERRORAndTheTerminalsErrorReply) {
    const std::vector<std::pair<std::string, bool>> lines = {
        {"2024-05-17 14:03:22\tERROR Read cmd 0 uint8_ts instead of 5, socket last error: -10",
         true},
        {"2024-05-17 14:03:22\tadb forward tcp:9004 tcp:9004 ERROR result: 256", true},
        {"2024-05-17 14:03:22\tHas Error1: 3", true},
        {"2024-05-17 14:03:22\tCallAsFunc, name:Подключить, lMethodNum: 5", false},
        {"2024-05-17 14:03:22\tGetLastError", false},
        {"2024-05-17 14:03:22\tsent Has Error1: 3", false},
    };
    for (const auto& [line, error] : lines) EXPECT_EQ(kvhost::isErrorLine(line), error) << line;
    EXPECT_EQ(kvhost::displayLine(lines[2].first), "2024-05-17 14:03:22  Has Error1: 3");
}

class KvhostDayLogCursor : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kvhost-daylog-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = pattern;
    }
    void TearDown() override { std::filesystem::remove(path_); }
    void append(const std::string& text) {
        std::ofstream(path_, std::ios::app | std::ios::binary) << text;
    }

    std::string path_;
};

TEST_F(KvhostDayLogCursor, GivesOnlyTheWholeLinesAddedSinceTheMark) {
    append("t\tbefore\n");
    kvhost::DayLogCursor cursor(path_);
    EXPECT_TRUE(cursor.take().empty());
    // Another process is halfway through its line: it waits for its end.
    append("t\tfirst\nt\tsec");
    EXPECT_EQ(cursor.take(), std::vector<std::string>{"t\tfirst"});
    append("ond\nt\tthird\n");
    EXPECT_EQ(cursor.take(), (std::vector<std::string>{"t\tsecond", "t\tthird"}));
    EXPECT_TRUE(cursor.take().empty());
}

TEST_F(KvhostDayLogCursor, AFileThatShrankIsReadFromItsStart) {
    append("t\tan old line that is long\n");
    kvhost::DayLogCursor cursor(path_);
    std::ofstream(path_, std::ios::trunc | std::ios::binary) << "t\tnew\n";
    EXPECT_EQ(cursor.take(), std::vector<std::string>{"t\tnew"});
}

TEST_F(KvhostDayLogCursor, AFileMadeAfterTheMarkIsReadWhole) {
    std::filesystem::remove(path_);
    kvhost::DayLogCursor cursor(path_);
    EXPECT_TRUE(cursor.take().empty());
    append("t\tERROR one\nt\ttwo\n");
    EXPECT_EQ(kvhost::errorLines(cursor.take()), std::vector<std::string>{"t\tERROR one"});
}

TEST(KvhostExternalProgram, CapturesOutputAndStatusWithoutAShell) {
    std::string shell = kvhost::findOnPath("sh");
    ASSERT_FALSE(shell.empty());
    // The arguments reach the program as they are: no shell splits or expands them.
    kvhost::ProgramRun run = kvhost::runProgram(
        {shell, "-c", "echo \"$1\"; echo 'no good' >&2; exit 3", "sh", "a  b $HOME"},
        std::chrono::seconds(30));
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.out, "a  b $HOME\n");
    EXPECT_EQ(run.summary(), "no good");
    EXPECT_FALSE(run.succeeded());
}

TEST(KvhostExternalProgram, AProgramLeavingAChildBehindDoesNotHoldTheCaller) {
    // Like adb's server: the child keeps stdout open long after its parent
    // ended, longer than the limit; waiting for the output's end would hit it.
    kvhost::ProgramRun run = kvhost::runProgram(
        {kvhost::findOnPath("sh"), "-c", "sleep 60 & echo $!"}, std::chrono::seconds(10));
    const pid_t left = static_cast<pid_t>(std::atol(run.out.c_str()));
    if (left > 0) kill(left, SIGKILL);
    EXPECT_TRUE(run.finished);
    EXPECT_TRUE(run.succeeded());
    EXPECT_GT(left, 0) << run.out;
}

TEST(KvhostExternalProgram, IsKilledAtItsTimeLimit) {
    kvhost::ProgramRun run =
        kvhost::runProgram({kvhost::findOnPath("sleep"), "30"}, std::chrono::milliseconds(200));
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.finished);
    EXPECT_EQ(run.signal, 9);
    EXPECT_EQ(run.summary(), "did not end within 0.2 s");
}

// adb start-server says it is starting the daemon and may then hang: that
// line must not pass for the reason of the failure.
TEST(KvhostExternalProgram, AProgramThatPrintedALineAndHungIsReportedAsTimedOut) {
    kvhost::ProgramRun run = kvhost::runProgram(
        {kvhost::findOnPath("sh"), "-c", "echo '* daemon started successfully' >&2; exec sleep 30"},
        std::chrono::milliseconds(1000));
    EXPECT_FALSE(run.finished);
    EXPECT_FALSE(run.succeeded());
    EXPECT_EQ(run.summary(),
              "did not end within 1 s (its last line: \"* daemon started successfully\")");
}

TEST(KvhostExternalProgram, LimitsAreWrittenInSeconds) {
    using std::chrono::milliseconds;
    EXPECT_EQ(kvhost::formatLimit(milliseconds(10000)), "10 s");
    EXPECT_EQ(kvhost::formatLimit(milliseconds(30000)), "30 s");
    EXPECT_EQ(kvhost::formatLimit(milliseconds(1500)), "1.5 s");
    EXPECT_EQ(kvhost::formatLimit(milliseconds(250)), "0.25 s");
}

TEST(KvhostExternalProgram, FindsProgramsOnlyThroughPath) {
    EXPECT_EQ(kvhost::findOnPath("kvhost-no-such-program"), "");
    EXPECT_NE(kvhost::findOnPath("sh"), "");
}

}  // namespace
