// The pieces of kvhost and kvterm that need neither the library nor a socket.

#include "DayLog.h"
#include "DayLogName.h"
#include "Doctor.h"
#include "DoctorAdvice.h"
#include "DoctorTexts.h"
#include "ExternalProgram.h"
#include "HostAbi.h"
#include "KvtermLines.h"
#include "OtherAccount.h"
#include "SystemFiles.h"
#include "TerminalProtocol.h"
#include "UploadPackets.h"
#include "Utf8Prefix.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvhost::UploadPacket;

// Collects each packet's mark in order, so the sequence can be checked as a whole.
std::vector<std::u16string> marksOf(const std::vector<UploadPacket>& packets) {
    std::vector<std::u16string> marks;
    for (const UploadPacket& packet : packets) marks.emplace_back(packet.mark);
    return marks;
}

// text and packetSize are in UTF-16 code units; lengths holds the expected length of each packet.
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
        // Each packet must begin where the previous one ended, so packets neither overlap nor skip
        // units.
        EXPECT_EQ(packet.offset, joined.size());
        std::u16string piece = c.text.substr(packet.offset, packet.length);
        // Each packet is converted to UTF-8 on its own: it must hold whole pairs.
        if (!piece.empty()) {
            // A high surrogate (0xD800-0xDBFF) at a packet's end, or a low one (0xDC00-0xDFFF) at
            // its start, would mean a pair had been cut.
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
    // A table that fits in one packet, including an empty one, gets only "last", never "first".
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

// Worked cases: "ab" plus a pair plus "cd" is 6 units. With size 3, a cut after 3 would leave a
// high surrogate at the end, so the first packet keeps 2 units, then the pair and "c" make 3, and
// "d" makes 1. Three pairs with size 3 give 2, 2, 2 because each cut backs off to the pair's
// start.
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
    // A pair needs two units, so sizes 0 and 1 are refused with invalid_argument.
    EXPECT_THROW(kvhost::splitIntoPackets(u"abc", 1), std::invalid_argument);
    EXPECT_THROW(kvhost::splitIntoPackets(u"abc", 0), std::invalid_argument);
}

// The component reaches the platform's objects by slot number, so the slots
// must be where the platform has them, whatever the compiler did.
TEST(KvhostAbi, MemoryManagerAllocatesThroughItsThirdSlot) {
    kvhost::MemoryManager memory;
    void* block = nullptr;
    // callSlot calls through the object's table at the given slot number with the out-pointer and
    // size, so the test fails if the slot holds another function.
    bool granted = kvhost::callSlot<bool>(&memory, kvhost::kMemoryAllocSlot, &block, 22ul);
    ASSERT_TRUE(granted);
    ASSERT_NE(block, nullptr);
    // Under AddressSanitizer, writing all 22 bytes reports an overflow if the block is shorter
    // than asked.
    std::memset(block, 0xAB, 22);  // the whole block is writable (ASan checks the size)
    EXPECT_EQ(memory.outstanding(), 1u);
    memory.releaseAll();
    EXPECT_EQ(memory.outstanding(), 0u);
    // outstanding counts live blocks, and releaseAll frees them; allocations counts every block
    // made, so it stays 1.
    EXPECT_EQ(memory.allocations(), 1u);
}

TEST(KvhostAbi, ConnectionNotifiesThroughItsTwelfthSlot) {
    kvhost::HostConnection connection;
    // Every slot from 2 up to the notify slot is called, and none may count a notification. That
    // proves the notify slot is the first one that does.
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
    // memcpy reads the fields at raw byte offsets 0, 8 and 60 without alignment or aliasing
    // trouble. The test pins where value, length and type sit in the object, not only what the
    // accessors return.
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
    // A header is the command byte followed by the 32-bit length, most significant byte first,
    // e.g. 7 becomes 00 00 00 07.
    auto download = kvproto::encodeHeader(kvproto::kDownload, 7);
    EXPECT_EQ(std::vector<unsigned char>(download.begin(), download.end()),
              (std::vector<unsigned char>{0x80, 0x00, 0x00, 0x00, 0x07}));

    const unsigned char big[] = {0x13, 0x12, 0x34, 0x56, 0x78};
    // Distinct bytes make any reversal of the byte order visible.
    kvproto::Header header = kvproto::decodeHeader(big);
    EXPECT_EQ(header.command, 0x13);
    EXPECT_EQ(header.length, 0x12345678u);

    // An error reply is a header with command 0x08 and length 0, followed by the 4-byte big-endian
    // code; these bytes show that kNoDocuments encodes as 1.
    auto error = kvproto::encodeErrorReply(kvproto::kNoDocuments);
    EXPECT_EQ(std::vector<unsigned char>(error.begin(), error.end()),
              (std::vector<unsigned char>{0x08, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x01}));
}

// kvterm's request lines as it prints them and kvsoak reads them: each line
// must read back as these fields, and the fields must print as the line.
struct RequestLineCase {
    // name becomes the test name's suffix and is what PrintTo shows.
    const char* name;
    std::string text;
    kvlines::RequestLine line;
};

// A report of the given kind, with every other field at its default.
kvlines::FaultReport faultOf(kvlines::FaultKind kind) {
    kvlines::FaultReport fault;
    fault.kind = kind;
    return fault;
}

std::vector<RequestLineCase> requestLineCases() {
    using kvlines::Ending;
    using kvlines::FaultKind;
    std::vector<RequestLineCase> cases;
    // fill changes a default RequestLine, so each case states only the fields its text sets.
    auto add = [&](const char* name, std::string text, auto fill) {
        kvlines::RequestLine line;
        fill(line);
        cases.push_back({name, std::move(text), std::move(line)});
    };
    add("PlainReplyWithNote",
        "0x12 upload-last 300 bytes -> 0x12 (table of 900 bytes saved as received/table-0002.xml)",
        [](kvlines::RequestLine& l) {
            l.command = 0x12;
            l.payloadShown = "300 bytes";
            l.note = "table of 900 bytes saved as received/table-0002.xml";
        });
    add("PlainReplyWithoutPayloadOrNote", "0x20 test -> 0x20",
        [](kvlines::RequestLine& l) { l.command = 0x20; });
    // "(2 keep-alive)" reads as keepAlives 2, "error 1" as an error-reply ending with code 1, and
    // the trailing parenthesised text as the note.
    add("KeepAlivesThenRefused", "0x80 download \"Default\" -> (2 keep-alive) error 1 (--fail)",
        [](kvlines::RequestLine& l) {
            l.command = 0x80;
            l.payloadShown = "\"Default\"";
            l.keepAlives = 2;
            l.ending = Ending::ErrorReply;
            l.errorCode = 1;
            l.note = "--fail";
        });
    add("HangUpBeforeReply",
        "#5 0x11 upload-first 5 bytes -> fault hang-up-before-reply: hung up (not applied)",
        [](kvlines::RequestLine& l) {
            l.number = 5;
            l.command = 0x11;
            l.payloadShown = "5 bytes";
            l.fault = faultOf(FaultKind::HangUpBeforeReply);
            l.ending = Ending::NotApplied;
        });
    // Without a payload, nothing stands between the command name and the arrow.
    add("HangUpInHeader",
        "#6 0x10 upload -> fault hang-up-in-header: 3 of 5 header bytes sent, then hung up (not "
        "applied)",
        [](kvlines::RequestLine& l) {
            l.number = 6;
            l.command = 0x10;
            l.fault = faultOf(FaultKind::HangUpInHeader);
            l.fault->bytesSent = 3;
            l.fault->bytesDue = 5;
            l.ending = Ending::NotApplied;
        });
    add("HangUpInPayload",
        "#17 0x80 download \"Default\" -> fault hang-up-in-payload: 12 of 40 payload bytes sent, "
        "then hung up (not applied)",
        [](kvlines::RequestLine& l) {
            l.number = 17;
            l.command = 0x80;
            l.payloadShown = "\"Default\"";
            l.fault = faultOf(FaultKind::HangUpInPayload);
            l.fault->bytesSent = 12;
            l.fault->bytesDue = 40;
            l.ending = Ending::NotApplied;
        });
    // The code is printed in decimal and in hex; the two must agree, as a refused case below
    // shows.
    add("ErrorReply",
        "#3 0x13 upload-all 8 bytes -> fault error-reply: code 4294967295 (0xffffffff), length "
        "field 7 (not applied)",
        [](kvlines::RequestLine& l) {
            l.number = 3;
            l.command = 0x13;
            l.payloadShown = "8 bytes";
            l.fault = faultOf(FaultKind::ErrorReply);
            l.fault->code = 0xFFFFFFFFu;
            l.fault->lengthField = 7;
            l.ending = Ending::NotApplied;
        });
    add("OtherCommand",
        "#4 0x20 test -> fault other-command: 0x80 with 0 payload bytes (not applied)",
        [](kvlines::RequestLine& l) {
            l.number = 4;
            l.command = 0x20;
            l.fault = faultOf(FaultKind::OtherCommand);
            l.fault->command = 0x80;
            l.ending = Ending::NotApplied;
        });
    // A delay ends in the normal reply, so the ending keeps its default and the reply command
    // follows the semicolon.
    add("DelayThenReply", "#18 0x20 test -> fault delay: 120 ms; 0x20",
        [](kvlines::RequestLine& l) {
            l.number = 18;
            l.command = 0x20;
            l.fault = faultOf(FaultKind::Delay);
            l.fault->delayMs = 120;
        });
    add("BurstThenRefused",
        "#8 0x40 clear -> fault keep-alive-burst: 3 frames, length fields 0 1 4294967295; error 3 "
        "(no upload in progress)",
        [](kvlines::RequestLine& l) {
            // The frame count equals the number of length fields listed.
            l.number = 8;
            l.command = 0x40;
            l.fault = faultOf(FaultKind::KeepAliveBurst);
            l.fault->keepAliveLengths = {0, 1, 0xFFFFFFFFu};
            l.ending = Ending::ErrorReply;
            l.errorCode = 3;
            l.note = "no upload in progress";
        });
    add("BurstIntoABrokenConnection",
        "#19 0x40 clear -> fault keep-alive-burst: 2 frames, length fields 0 77; the connection "
        "broke",
        [](kvlines::RequestLine& l) {
            l.number = 19;
            l.command = 0x40;
            l.fault = faultOf(FaultKind::KeepAliveBurst);
            l.fault->keepAliveLengths = {0, 77};
            l.ending = Ending::ConnectionBroke;
        });
    // A request text may hold what kvterm's own part of the line holds.
    add("RequestTextWithArrowAndSemicolon",
        "#7 0x80 download \"a -> b; (x) (not applied)\" -> fault delay: 0 ms; 0x80",
        [](kvlines::RequestLine& l) {
            l.number = 7;
            l.command = 0x80;
            // The quoted download text holds an arrow, a semicolon and "(not applied)", so the
            // parser must take the quoted text whole before looking for kvterm's own arrow. The
            // delay stays at its default of 0 ms.
            l.payloadShown = "\"a -> b; (x) (not applied)\"";
            l.fault = faultOf(FaultKind::Delay);
        });
    return cases;
}

// Lets googletest print a failing parameter by its name instead of dumping its bytes.
void PrintTo(const RequestLineCase& c, std::ostream* out) {
    *out << c.name;
}

class KvtermRequestLines : public testing::TestWithParam<RequestLineCase> {};

TEST_P(KvtermRequestLines, ReadBackAsPrinted) {
    const RequestLineCase& c = GetParam();
    std::optional<kvlines::RequestLine> parsed = kvlines::parseRequestLine(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    // Compares with RequestLine's operator==, so each parsed field must equal the expected one.
    EXPECT_TRUE(*parsed == c.line) << c.text;
    // Parsing and formatting must be exact inverses: the expected fields must print as the
    // original text, byte for byte.
    EXPECT_EQ(kvlines::formatRequestLine(c.line), c.text);
    EXPECT_EQ(kvlines::kindOfLine(c.text), kvlines::LineKind::Request);
}

INSTANTIATE_TEST_SUITE_P(Kvterm, KvtermRequestLines, testing::ValuesIn(requestLineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KvtermRequestLinesRefused, MalformedOrContradictoryLinesAreNoRequests) {
    // Each line breaks one rule: a missing arrow, a non-numeric number, a command name that does
    // not match its code, a reply for another command, trailing text, an unclosed note, a
    // one-digit hex code, an unknown fault, an ending the fault cannot have, a header fault
    // counting payload bytes, a decimal and hex code that disagree, a frame count that differs
    // from the lengths listed, a delay past 32 bits, and a short hex command.
    const char* const bad[] = {
        "connection closed",
        "0x20 test 0x20",
        "#x 0x20 test -> 0x20",
        "0x20 upload -> 0x20",  // the name of another command
        "0x20 test -> 0x40",    // a reply for another command is a fault
        "0x20 test -> 0x20 trailing",
        "0x20 test -> 0x20 (unclosed",
        "0x2 test -> 0x02",
        "#1 0x20 test -> fault bogus: x (not applied)",
        "#1 0x20 test -> fault delay: 5 ms (not applied)",            // a delay ends in the reply
        "#1 0x20 test -> fault hang-up-before-reply: hung up; 0x20",  // a hang-up does not
        "#1 0x20 test -> fault hang-up-in-header: 3 of 5 header bytes sent, then hung up",
        "#1 0x20 test -> fault hang-up-in-header: 3 of 5 payload bytes sent, then hung up (not "
        "applied)",
        "#1 0x20 test -> fault error-reply: code 5 (0x00000006), length field 0 (not applied)",
        "#1 0x20 test -> fault keep-alive-burst: 2 frames, length fields 0; 0x20",
        "#1 0x20 test -> fault delay: 4294967296 ms; 0x20",
        "#1 0x20 test -> fault other-command: 0x8 with 0 payload bytes (not applied)",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(kvlines::parseRequestLine(text).has_value()) << text;
        // kindOfLine must agree with the parser, never calling a line a request that does not
        // parse.
        EXPECT_NE(kvlines::kindOfLine(text), kvlines::LineKind::Request) << text;
    }
}

TEST(KvtermOtherLines, AreToldApart) {
    using kvlines::LineKind;
    EXPECT_EQ(kvlines::kindOfLine(kvlines::listeningLine("127.0.4.1", 9004, "/tmp/data")),
              LineKind::Listening);
    EXPECT_EQ(kvlines::listeningLine("127.0.4.1", 9004, "/tmp/data"),
              "kvterm: listening on 127.0.4.1:9004, data in /tmp/data");
    EXPECT_EQ(kvlines::kindOfLine(kvlines::connectionFromLine("127.0.0.1", 40312)),
              LineKind::ConnectionFrom);
    EXPECT_EQ(kvlines::kindOfLine(kvlines::kConnectionClosedLine), LineKind::ConnectionClosed);
    EXPECT_EQ(kvlines::kindOfLine(kvlines::kStoppedLine), LineKind::Stopped);
    // An over-limit line has its own formatter, yet it is classified as Other, not as any of the
    // kinds above.
    EXPECT_EQ(kvlines::kindOfLine(kvlines::overLimitLine(0x13, 0xFFFFFFFFu, 1u << 30)),
              LineKind::Other);
}

TEST(KvtermFaultNames, NameEachKindOnce) {
    for (kvlines::FaultKind kind : kvlines::kFaultKinds) {
        // Every kind must survive a round trip from name to kind. A prefix shared by several
        // names, and the empty string, name none.
        EXPECT_EQ(kvlines::faultNamed(kvlines::faultName(kind)), kind) << kvlines::faultName(kind);
    }
    EXPECT_FALSE(kvlines::faultNamed("hang-up").has_value());
    EXPECT_FALSE(kvlines::faultNamed("").has_value());
}

TEST(KvtermPayloadShown, IsADownloadsTextOrTheSizeOfAnyOtherPayload) {
    EXPECT_EQ(kvlines::showPayload(kvproto::kDownload, "Default"), "\"Default\"");
    // A download's text is quoted, and control characters such as newline and tab each become '?'.
    EXPECT_EQ(kvlines::showPayload(kvproto::kDownload, "a\nb\tc"), "\"a?b?c\"");
    // 61 characters are cut to the first 60, followed by "..." inside the quotes.
    EXPECT_EQ(kvlines::showPayload(kvproto::kDownload, std::string(61, 'x')),
              "\"" + std::string(60, 'x') + "...\"");
    EXPECT_EQ(kvlines::showPayload(kvproto::kDownload, ""), "\"\"");
    // Any payload other than a download's is shown as its size. An empty payload of the test
    // command shows nothing at all.
    EXPECT_EQ(kvlines::showPayload(kvproto::kUploadAll, "<Table/>"), "8 bytes");
    EXPECT_EQ(kvlines::showPayload(kvproto::kTest, ""), "");
}

TEST(KvhostDayLogLines, NamesTheFileByTheLocalDate) {
    std::tm day{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 17 May. The hour 14 keeps the time
    // far from midnight, and tm_isdst -1 lets mktime decide daylight saving.
    day.tm_year = 2024 - 1900;
    day.tm_mon = 4;
    day.tm_mday = 17;
    day.tm_hour = 14;
    day.tm_isdst = -1;
    EXPECT_EQ(kvhost::dayLogPath(std::mktime(&day)), "/tmp/1C_log_2024-05-17.log");
}

TEST(KvhostDayLogLines, ErrorLinesAreThoseWithERRORAndTheTerminalsErrorReply) {
    // "ERROR" anywhere in the message counts, as does a message that starts with "Has Error1". The
    // same words later in a message, or inside another word such as GetLastError, do not.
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
    // displayLine shows the tab after the time stamp as two spaces.
    EXPECT_EQ(kvhost::displayLine(lines[2].first), "2024-05-17 14:03:22  Has Error1: 3");
}

class KvhostDayLogCursor : public testing::Test {
protected:
    void SetUp() override {
        // mkstemp creates a unique empty file. Its descriptor is closed at once because the tests
        // reach the file by path.
        char pattern[] = "/tmp/kvhost-daylog-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = pattern;
    }
    void TearDown() override { std::filesystem::remove(path_); }
    void append(const std::string& text) {
        // The stream is opened and closed within this statement, so each append is complete on
        // disk before the cursor reads.
        std::ofstream(path_, std::ios::app | std::ios::binary) << text;
    }

    std::string path_;
};

TEST_F(KvhostDayLogCursor, GivesOnlyTheWholeLinesAddedSinceTheMark) {
    append("t\tbefore\n");
    // Made after the first line, the cursor marks the file's current end, so that line is never
    // returned.
    kvhost::DayLogCursor cursor(path_);
    EXPECT_TRUE(cursor.take().empty());
    // Another process is halfway through its line: it waits for its end.
    append("t\tfirst\nt\tsec");
    // The unfinished "sec" is held back until its newline arrives, then returned whole as
    // "second".
    EXPECT_EQ(cursor.take(), std::vector<std::string>{"t\tfirst"});
    append("ond\nt\tthird\n");
    EXPECT_EQ(cursor.take(), (std::vector<std::string>{"t\tsecond", "t\tthird"}));
    EXPECT_TRUE(cursor.take().empty());
}

TEST_F(KvhostDayLogCursor, AFileThatShrankIsReadFromItsStart) {
    append("t\tan old line that is long\n");
    kvhost::DayLogCursor cursor(path_);
    // After truncation the file is shorter than the mark, so it is read from its start.
    std::ofstream(path_, std::ios::trunc | std::ios::binary) << "t\tnew\n";
    EXPECT_EQ(cursor.take(), std::vector<std::string>{"t\tnew"});
}

// Removed and made anew by the next line, it may grow past where the old one
// ended before it is read: the mark counted in the old file, so all of it is new.
TEST_F(KvhostDayLogCursor, AFileMadeAnewUnderItsNameIsReadWholeHoweverFarItGrew) {
    append("t\tan old line\n");
    kvhost::DayLogCursor cursor(path_);
    std::filesystem::remove(path_);
    append("t\tthe new file's first line, longer than the old file\nt\tsecond\n");
    EXPECT_EQ(cursor.take(), (std::vector<std::string>{
                                 "t\tthe new file's first line, longer than the old file",
                                 "t\tsecond"}));
    // Having read the new file, the cursor marks its new end, so only the later line comes.
    append("t\tthird\n");
    EXPECT_EQ(cursor.take(), std::vector<std::string>{"t\tthird"});
}

TEST_F(KvhostDayLogCursor, AFileMadeAfterTheMarkIsReadWhole) {
    std::filesystem::remove(path_);
    kvhost::DayLogCursor cursor(path_);
    EXPECT_TRUE(cursor.take().empty());
    append("t\tERROR one\nt\ttwo\n");
    // errorLines keeps only the lines that isErrorLine accepts.
    EXPECT_EQ(kvhost::errorLines(cursor.take()), std::vector<std::string>{"t\tERROR one"});
}

// Made after the mark and read, the file is then removed and made anew,
// longer than before: the cursor knows the first one's start by now, so all
// of the new one is new.
TEST_F(KvhostDayLogCursor, AFileMadeAfterTheMarkThenMadeAnewLongerIsReadWhole) {
    std::filesystem::remove(path_);
    kvhost::DayLogCursor cursor(path_);
    append("t\tfirst file\n");
    EXPECT_EQ(cursor.take(), std::vector<std::string>{"t\tfirst file"});
    // The second file is longer than the first and does not start with the same text, so its start
    // shows that it is another file.
    std::filesystem::remove(path_);
    append("t\tsecond file, whose first line is longer\nt\tand more\n");
    EXPECT_EQ(cursor.take(), (std::vector<std::string>{
                                 "t\tsecond file, whose first line is longer", "t\tand more"}));
}

// Cut to its first lines, longer than the start the cursor compares, the
// file still begins as it did: only its size tells that it was cut, and what
// is left of it is read again.
TEST_F(KvhostDayLogCursor, AFileCutToItsFirstLinesIsReadFromItsStart) {
    const std::string first = "2026-12-17 10:43:14.123\tthe first line, kept when the file is cut\n";
    const std::string second = "2026-12-17 10:43:14.124\tthe second line, also kept\n";
    append(first + second + "2026-12-17 10:43:14.125\tthe third line, cut away\n");
    kvhost::DayLogCursor cursor(path_);
    // The file is cut to exactly the first two lines' length. It now ends before the mark, so both
    // lines are returned again even though its start is unchanged.
    std::filesystem::resize_file(path_, (first + second).size());
    EXPECT_EQ(cursor.take(), (std::vector<std::string>{
                                 "2026-12-17 10:43:14.123\tthe first line, kept when the file is cut",
                                 "2026-12-17 10:43:14.124\tthe second line, also kept"}));
    append("t\tfour\n");
    // After the re-read, the mark sits at the cut file's end, and only the new line follows.
    EXPECT_EQ(cursor.take(), std::vector<std::string>{"t\tfour"});
}

// kvhost run by an account that the day's file refuses follows that
// account's lines to its own file, where the library sends them, and leaves
// the other account's lines in the shared file alone. The cursor is marked
// before anybody made the day's file, when the lines would still go there.
TEST(KvhostDayLogCursorAccounts, FollowsTheAccountsLinesToItsOwnFile) {
    if (!kvtest::canActAsOtherAccount()) GTEST_SKIP() << "playing a second account needs root";
    char pattern[] = "/tmp/kvhost-accounts-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // World-writable with the sticky bit lets the other account create its own file in the folder,
    // but not remove or replace root's.
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);  // like /tmp
    // The shared file is named by its date, and the account's own file is derived from the shared
    // name and the uid.
    const std::string shared = dir + "/" + daylogname::fileName("2024-05-17");
    const std::string own = daylogname::ownFileName(shared, kvtest::kOtherUid);
    // Two pipes order the steps: the account marks the cursor and writes to marked; root then
    // makes the shared file and writes to madeShared; only then does the account append its line.
    int marked[2];
    int madeShared[2];
    ASSERT_EQ(pipe(marked), 0);
    ASSERT_EQ(pipe(madeShared), 0);

    // Another account (root) makes the day's file once the cursor is marked.
    std::thread otherAccount([&] {
        // If read returns anything but one byte, the account never marked the cursor (its write
        // end was closed), and the thread ends without making the file.
        char signal = 0;
        if (read(marked[0], &signal, 1) != 1) return;
        std::ofstream(shared, std::ios::binary) << "t\tERROR of another account\n";
        // chmod sets 0644 whatever the umask was, so the account can read the file but not write
        // to it.
        chmod(shared.c_str(), 0644);
        (void)!write(madeShared[1], "m", 1);
    });
    // Each nonzero return identifies the step that failed; the check against 0 comes after
    // cleanup.
    const int result = kvtest::runAsOtherAccount([&] {
        kvhost::DayLogCursor cursor = kvhost::DayLogCursor::ofDayFile(shared);
        // When marked, the shared file does not exist yet, so the cursor still points at it and
        // not at the account's own file.
        if (cursor.path() != shared || cursor.inAccountsOwnFile()) return 1;
        char signal = 0;
        if (write(marked[1], "m", 1) != 1 || read(madeShared[0], &signal, 1) != 1) return 2;
        // What the library does for each of its lines.
        if (!sysfiles::appendDayLogLine(shared, "t", "t\tERROR ours\n")) return 3;
        // The account's own file begins with a line naming the refusing file, its owner and its
        // mode, followed by the account's line; none of root's line may appear.
        const std::vector<std::string> expected = {
            "t\tthis account (uid 65534) cannot write to " + shared +
                ", which uid 0 made with mode 0644; its lines are here",
            "t\tERROR ours"};
        if (cursor.take() != expected) return 4;
        // Reading the lines moved the cursor to the account's own file, and a second take finds
        // nothing new.
        if (cursor.path() != own || !cursor.inAccountsOwnFile()) return 5;
        if (!cursor.take().empty()) return 6;
        return 0;
    });
    close(marked[1]);  // the thread is not left waiting for a child that gave up early
    otherAccount.join();
    // marked[1] was already closed above; the remaining ends are closed here, and the folder is
    // removed before the result is checked.
    for (int fd : {marked[0], madeShared[0], madeShared[1]}) close(fd);
    std::filesystem::remove_all(dir);

    EXPECT_EQ(result, 0);
}

// When the day's file takes the account again (removed, so that the library
// makes it anew, or opened to it), the library's lines go back there: the
// cursor follows them, from the start of a file made anew however long it
// grows, and keeps what went to the account's own file meanwhile.
TEST(KvhostDayLogCursorAccounts, FollowsTheLinesBackWhenTheDaysFileTakesTheAccountAgain) {
    if (!kvtest::canActAsOtherAccount()) GTEST_SKIP() << "playing a second account needs root";
    // The two ways root gives the shared file back: removing it, or making it writable to all.
    struct Case {
        const char* what;
        bool removed;
    };
    for (const Case& c : {Case{"removed", true}, Case{"opened to every account", false}}) {
        SCOPED_TRACE(c.what);
        char pattern[] = "/tmp/kvhost-accounts-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string dir = pattern;
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);  // like /tmp
        const std::string shared = dir + "/" + daylogname::fileName("2024-05-17");
        const std::string own = daylogname::ownFileName(shared, kvtest::kOtherUid);
        {
            // Root writes 20 earlier lines (740 bytes) and leaves the file at 0644, so the account
            // starts out refused.
            std::ofstream earlier(shared, std::ios::binary);
            for (int i = 0; i < 20; ++i) earlier << "t\tan earlier line of another account\n";
        }
        ASSERT_EQ(chmod(shared.c_str(), 0644), 0);
        int wrote[2];
        int changed[2];
        ASSERT_EQ(pipe(wrote), 0);
        ASSERT_EQ(pipe(changed), 0);

        // Root gives the day's file back once the account's first line went
        // to its own file.
        std::thread otherAccount([&] {
            char signal = 0;
            if (read(wrote[0], &signal, 1) != 1) return;
            // Unlinking lets the library make the file anew under the account; mode 0666 lets it
            // append to root's file.
            if (c.removed) {
                unlink(shared.c_str());
            } else {
                chmod(shared.c_str(), 0666);
            }
            (void)!write(changed[1], "c", 1);
        });
        const int result = kvtest::runAsOtherAccount([&] {
            kvhost::DayLogCursor cursor = kvhost::DayLogCursor::ofDayFile(shared);
            // The shared file refuses the account from the start, so the cursor begins on the
            // account's own file.
            if (cursor.path() != own || !cursor.inAccountsOwnFile()) return 1;
            if (!sysfiles::appendDayLogLine(shared, "t", "t\tERROR before\n")) return 2;
            char signal = 0;
            if (write(wrote[1], "w", 1) != 1 || read(changed[0], &signal, 1) != 1) return 3;
            // More than the file held before: a file made anew is read whole.
            std::vector<std::string> expected = {
                "t\tthis account (uid 65534) cannot write to " + shared +
                    ", which uid 0 made with mode 0644; its lines are here",
                "t\tERROR before"};
            // The 50 lines come to 840 bytes, more than the 740 that root's file held, so a file
            // made anew grows past the old end. With the file opened instead, the lines follow
            // root's 20, and those 20 must not be returned.
            for (int i = 0; i < 50; ++i) {
                const std::string line = "t\tERROR after " + std::to_string(i);
                if (!sysfiles::appendDayLogLine(shared, "t", line + "\n")) return 4;
                expected.push_back(line);
            }
            // One take returns what went to the account's file, then what went to the shared file,
            // and leaves the cursor on the shared file.
            if (cursor.take() != expected) return 5;
            if (cursor.path() != shared || cursor.inAccountsOwnFile()) return 6;
            if (!cursor.take().empty()) return 7;
            return 0;
        });
        // Closing the write end lets the thread's read return 0 if the account gave up early, so
        // join cannot block.
        close(wrote[1]);
        otherAccount.join();
        for (int fd : {wrote[0], changed[0], changed[1]}) close(fd);
        std::filesystem::remove_all(dir);

        EXPECT_EQ(result, 0);
    }
}

TEST(KvhostExternalProgram, CapturesOutputAndStatusWithoutAShell) {
    // sh is found on PATH here, and its -c script sees "sh" as $0 and the last argument as $1.
    std::string shell = kvhost::findOnPath("sh");
    ASSERT_FALSE(shell.empty());
    // The arguments reach the program as they are: no shell splits or expands them.
    kvhost::ProgramRun run = kvhost::runProgram(
        {shell, "-c", "echo \"$1\"; echo 'no good' >&2; exit 3", "sh", "a  b $HOME"},
        std::chrono::seconds(30));
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 3);
    // The double space and $HOME come back exactly as given; splitting or expansion by a shell
    // would have changed them.
    EXPECT_EQ(run.out, "a  b $HOME\n");
    // The summary here is the error-output text, with its newline dropped.
    EXPECT_EQ(run.summary(), "no good");
    EXPECT_FALSE(run.succeeded());
}

TEST(KvhostExternalProgram, AProgramLeavingAChildBehindDoesNotHoldTheCaller) {
    // Like adb's server: the child keeps stdout open long after its parent
    // ended, longer than the limit; waiting for the output's end would hit it.
    kvhost::ProgramRun run = kvhost::runProgram(
        {kvhost::findOnPath("sh"), "-c", "sleep 60 & echo $!"}, std::chrono::seconds(10));
    // atol stops at the newline after the pid. The left-over sleep is killed so it does not
    // outlive the test.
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
    // Signal 9 is SIGKILL; a 200 ms limit is written as "0.2 s" in the summary.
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
    EXPECT_EQ(run.summary(kvhost::Language::russian),
              "не завершилась за 1 с (последняя строка её вывода: «* daemon started "
              "successfully»)");
}

TEST(KvhostExternalProgram, LimitsAreWrittenInSeconds) {
    using std::chrono::milliseconds;
    // Whole seconds carry no decimals; fractions keep only the digits they need, e.g. 1500 gives
    // "1.5 s" and 250 gives "0.25 s".
    EXPECT_EQ(kvhost::formatLimit(milliseconds(10000)), "10 s");
    EXPECT_EQ(kvhost::formatLimit(milliseconds(30000)), "30 s");
    EXPECT_EQ(kvhost::formatLimit(milliseconds(1500)), "1.5 s");
    EXPECT_EQ(kvhost::formatLimit(milliseconds(250)), "0.25 s");
}

TEST(KvhostExternalProgram, FindsProgramsOnlyThroughPath) {
    // A name that is not on PATH gives an empty string.
    EXPECT_EQ(kvhost::findOnPath("kvhost-no-such-program"), "");
    EXPECT_NE(kvhost::findOnPath("sh"), "");
}

// ---- Doctor's languages ----

using kvhost::DoctorTexts;
using kvhost::Language;
using kvhost::PlatformText;
using kvhost::Text;

TEST(DoctorLanguage, IsRussianForTheLanguageRuOfALocaleName) {
    using kvhost::languageOfLocale;
    // The language is the part before the first '_', '.' or '@', compared exactly with "ru". Case
    // matters, so "RU_RU" is English, "rue_UA" has the language "rue", and a null or empty name
    // means English.
    for (const char* name : {"ru", "ru_RU", "ru_RU.UTF-8", "ru_RU.utf8", "ru_UA.KOI8-U", "ru@cyrillic"})
        EXPECT_EQ(languageOfLocale(name), Language::russian) << name;
    // Rusyn is "rue", and "run" is Rundi: the language is the part before '_', '.' or '@'.
    for (const char* name : {"en_US.UTF-8", "C", "C.UTF-8", "POSIX", "rue_UA", "run", "RU_RU", ""})
        EXPECT_EQ(languageOfLocale(name), Language::english) << name;
    EXPECT_EQ(languageOfLocale(nullptr), Language::english);
}

TEST(DoctorLanguage, TheMessagesLocaleIsTheFirstSetOfLcAllLcMessagesAndLang) {
    using kvhost::messagesLocale;
    // The first variable that is set and non-empty wins, in the order LC_ALL, LC_MESSAGES, LANG.
    // An empty string counts as unset, and nullptr means none is set.
    EXPECT_STREQ(messagesLocale("C", "ru_RU", "ru_RU"), "C");
    EXPECT_STREQ(messagesLocale(nullptr, "ru_RU", "en_US"), "ru_RU");
    EXPECT_STREQ(messagesLocale("", "", "ru"), "ru");
    EXPECT_EQ(messagesLocale(nullptr, "", nullptr), nullptr);
}

TEST(DoctorLanguage, TheOptionTakesRuOrEnAlone) {
    EXPECT_EQ(kvhost::languageNamed("ru"), Language::russian);
    EXPECT_EQ(kvhost::languageNamed("en"), Language::english);
    // Only the exact two-letter codes are accepted; anything else gives nullopt.
    for (const char* other : {"", "RU", "ru_RU", "de", "russian"})
        EXPECT_EQ(kvhost::languageNamed(other), std::nullopt) << other;
}

// The placeholders a text holds, "{0}" to "{9}", in order of their numbers.
std::string placeholders(const std::string& text) {
    std::string found;
    // Each placeholder digit is listed once, in numeric order, whatever its position or repeats.
    // For example, "{1} of {0}" and "{0} из {1}" both give "01", so translations may reorder
    // values but not drop or add any.
    for (char digit = '0'; digit <= '9'; ++digit) {
        if (text.find(std::string("{") + digit + "}") != std::string::npos) found += digit;
    }
    return found;
}

bool hasCyrillic(const std::string& text) {
    // 0xD0 and 0xD1 are the UTF-8 lead bytes of the two-byte Cyrillic letters used by Russian. A
    // lead byte in the last position cannot start a whole character, so the loop stops one byte
    // short.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead == 0xD0 || lead == 0xD1) return true;
    }
    return false;
}

// A text left in English in the Russian table, or a value one of them drops,
// shows up here rather than in an integrator's report.
TEST(DoctorTexts, BothLanguagesSayEveryTextWithTheSameValues) {
    const DoctorTexts english(Language::english), russian(Language::russian);
    // Texts of numbers and signs alone: counts said with a colon, a list, quotes.
    const std::vector<Text> wordless = {Text::quoted, Text::checkForms, Text::lineForms,
                                        Text::errorLineForms, Text::devicesListed};
    // Walks every Text from 0 up to count, so each entry of the enumeration is checked in both
    // tables.
    for (std::size_t i = 0; i < static_cast<std::size_t>(Text::count); ++i) {
        const Text text = static_cast<Text>(i);
        const std::string en = english.raw(text), ru = russian.raw(text);
        EXPECT_EQ(placeholders(en), placeholders(ru)) << en << "\n" << ru;
        const bool expectWords = std::find(wordless.begin(), wordless.end(), text) == wordless.end();
        // The Russian text must hold Cyrillic exactly when it is not in the wordless list, so an
        // English leftover fails, and so does a wordless text that gained Cyrillic.
        EXPECT_EQ(hasCyrillic(ru), expectWords) << ru;
        EXPECT_FALSE(hasCyrillic(en)) << en;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(PlatformText::count); ++i) {
        const PlatformText text = static_cast<PlatformText>(i);
        const std::string en = kvhost::platformText(text, Language::english);
        const std::string ru = kvhost::platformText(text, Language::russian);
        EXPECT_EQ(placeholders(en), placeholders(ru)) << en << "\n" << ru;
        // Every platform text has words, so every Russian one must hold Cyrillic.
        EXPECT_TRUE(hasCyrillic(ru)) << ru;
        EXPECT_FALSE(hasCyrillic(en)) << en;
    }
}

TEST(DoctorTexts, FillEachPlaceholderOnceWithTheValueAsItIs) {
    const DoctorTexts english(Language::english);
    // The values go in in one pass: "{1}" given as the first value stays literal and is not
    // replaced by the second value.
    EXPECT_EQ(english(Text::portRefused, {"10.0.0.5:9004", "{1}"}),
              "10.0.0.5:9004 refused the connection after {1}");
    EXPECT_EQ(english(Text::serialIsSet, {"no device", "R58"}), "no device (ANDROID_SERIAL=R58 is set)");
}

struct CountCase {
    std::size_t n;
    const char* english;
    const char* russian;
};

TEST(DoctorTexts, CountsTakeTheFormOfTheirNumber) {
    const DoctorTexts english(Language::english), russian(Language::russian);
    // Russian forms follow the last digits: 1, 21 and 271 end in 1 but not 11 and take the
    // singular; 2, 4, 22 and 262 end in 2-4 but not 12-14 and take the few form; 0, 5, 11, 12 and
    // 111 take the many form. English uses the singular only for 1.
    const std::vector<CountCase> cases = {
        {0, "0 devices", "0 устройств"},       {1, "1 device", "1 устройство"},
        {2, "2 devices", "2 устройства"},      {4, "4 devices", "4 устройства"},
        {5, "5 devices", "5 устройств"},       {11, "11 devices", "11 устройств"},
        {12, "12 devices", "12 устройств"},    {21, "21 devices", "21 устройство"},
        {22, "22 devices", "22 устройства"},   {111, "111 devices", "111 устройств"},
        {271, "271 devices", "271 устройство"},
    };
    for (const CountCase& c : cases) {
        EXPECT_EQ(english.count(c.n, Text::deviceForms), c.english);
        EXPECT_EQ(russian.count(c.n, Text::deviceForms), c.russian);
    }
    EXPECT_EQ(english.count(1, Text::lineForms), "1 line");
    EXPECT_EQ(english.count(49, Text::lineForms), "49 lines");
    // One form: the Russian report says these counts after a colon.
    EXPECT_EQ(russian.count(49, Text::lineForms), "49");
    EXPECT_EQ(russian.count(271, Text::byteForms), "271 байт");
    EXPECT_EQ(russian.count(262, Text::byteForms), "262 байта");
}

TEST(DoctorTexts, TimesUseTheLanguagesDecimalSignAndUnits) {
    using std::chrono::milliseconds;
    const DoctorTexts english(Language::english), russian(Language::russian);
    // Durations are given in milliseconds. 0.04 and 8.84 show one decimal, 21.4 is rounded to 21,
    // and 15049 is shown as 15.0 s. Russian uses a comma and its own units.
    EXPECT_EQ(english.duration(0.04), "0.0 ms");
    EXPECT_EQ(russian.duration(8.84), "8,8 мс");
    EXPECT_EQ(russian.duration(21.4), "21 мс");
    EXPECT_EQ(english.duration(15049), "15.0 s");
    EXPECT_EQ(russian.duration(15049), "15,0 с");
    EXPECT_EQ(english.limit(milliseconds(5000)), "5 s");
    EXPECT_EQ(russian.limit(milliseconds(5000)), "5 с");
    EXPECT_EQ(russian.limit(milliseconds(250)), "0,25 с");
    // longLimit gives whole minutes when the limit is a whole number of them (1800000 is 30 min);
    // 2500 is not, and is shown in seconds as 2.5 s.
    EXPECT_EQ(english.longLimit(milliseconds(1800000)), "30 min");
    EXPECT_EQ(russian.longLimit(milliseconds(1800000)), "30 мин");
    EXPECT_EQ(english.longLimit(milliseconds(300000)), "5 min");
    EXPECT_EQ(english.longLimit(milliseconds(2500)), "2.5 s");
}

// ---- Doctor's advice after a failed exchange ----

struct AdviceCase {
    // usb and code make up the first argument of driverFailureAdvice; log holds the driver's
    // day-log lines; the two texts are expected prefixes.
    const char* name;
    bool usb;
    long long code;
    std::vector<std::string> log;
    const char* english;  // the start of the advice
    const char* russian;
};

void PrintTo(const AdviceCase& c, std::ostream* out) {
    *out << c.name;
}

class DoctorDriverAdvice : public testing::TestWithParam<AdviceCase> {};

TEST_P(DoctorDriverAdvice, SaysWhatHappenedInBothLanguages) {
    const AdviceCase& c = GetParam();
    const std::string english =
        kvhost::driverFailureAdvice({c.usb, c.code}, c.log, DoctorTexts(Language::english));
    const std::string russian =
        kvhost::driverFailureAdvice({c.usb, c.code}, c.log, DoctorTexts(Language::russian));
    // A prefix match at position 0 pins the start of the advice and leaves the rest free to
    // change.
    EXPECT_EQ(english.rfind(c.english, 0), 0u) << english;
    EXPECT_EQ(russian.rfind(c.russian, 0), 0u) << russian;
}

// The driver's lines when a terminal that keeps its connection stays silent
// past the driver's bound; the figure may change, and other lines may come
// between.
const std::string kStamp = "2026-12-17 10:43:14.123\t";
// Each line is the stamp, a tab, and the driver's message, as the advice reads them from the log.
const std::string kNoReply =
    kStamp + "ERROR no reply from the terminal: nothing arrived for 300 s; the connection is closed";
const std::string kNoIntake =
    kStamp + "ERROR the terminal takes no data: nothing went out for 45 s; the connection is closed";
const std::string kOnlyKeepAlives =
    kStamp +
    "ERROR no reply from the terminal: only keep-alives arrived for 30 min; the connection is closed";
const std::string kSystemEnded =
    kStamp +
    "ERROR the terminal takes no data: nothing went out for about 60 s; the system ended the "
    "connection";

const std::string kEndedWhileIdle =
    kStamp +
    "ERROR the terminal stopped answering while the link was idle (off, asleep or out of Wi-Fi), "
    "and the system ended the connection; the driver noticed on this call, before sending "
    "anything";

// For the same code, the advice is chosen by which driver line the log holds, and the other lines
// are ignored. The figure "30 min" is carried into the advice. The idle line also says the system
// ended the connection, yet it gets its own advice apart from the stalled send. An empty log on
// USB gives the hang-up advice.
INSTANTIATE_TEST_SUITE_P(
    Doctor, DoctorDriverAdvice,
    testing::Values(
        AdviceCase{"SilentWhileAwaitingAReply", false, 2, {kStamp + "DeviceTest", kNoReply},
                   "The driver awaited the terminal's reply, not a byte arrived within its "
                   "limit, and it closed the connection: the terminal's application keeps the "
                   "connection but has stopped answering; restart the application on the terminal",
                   "Драйвер ждал ответа ТСД, за отведённое время не пришло ни байта, и драйвер "
                   "закрыл соединение: приложение на ТСД держит соединение, но перестало "
                   "отвечать — перезапустите приложение на ТСД"},
        AdviceCase{"SilentOnUsbToo", true, 2, {kNoReply, kStamp + "Close"},
                   "The driver awaited the terminal's reply, not a byte arrived",
                   "Драйвер ждал ответа ТСД"},
        AdviceCase{"TakingNoData", false, 2, {kNoIntake},
                   "The terminal took no data from the driver within its limit, and the driver "
                   "closed the connection: the terminal's application keeps the connection but "
                   "has stopped answering; restart the application on the terminal",
                   "ТСД за отведённое время не принял от драйвера ни байта"},
        AdviceCase{"OnlyKeepAlives", false, 2, {kStamp + "DeviceTest", kOnlyKeepAlives},
                   "For 30 min the terminal sent only keep-alive frames and no reply, and the "
                   "driver closed the connection: the terminal's application runs but its work "
                   "has hung; restart the application on the terminal",
                   "В течение 30 мин ТСД присылал только сообщения «занят» и так и не ответил"},
        AdviceCase{"TheSystemEndedAStalledSend", false, 2, {kSystemEnded},
                   "The terminal took no data from the driver for about 60 s, and the system "
                   "ended the connection: the terminal's application keeps the connection but "
                   "has stopped reading; restart the application on the terminal",
                   "ТСД около 60 с не принимал данные от драйвера, и система разорвала "
                   "соединение"},
        // The system gave an idle link up; the next call's header found it so.
        // (The line also says "the system ended the connection".)
        AdviceCase{"TheLinkEndedWhileIdle", false, 2, {kEndedWhileIdle, kStamp + "close"},
                   "The connection had ended before the call: while nothing was being "
                   "exchanged the terminal stopped answering (switched off, asleep or out of "
                   "Wi-Fi), and the system gave the connection up",
                   "Соединение разорвано ещё до вызова: пока обмена не было, ТСД перестал "
                   "отвечать (выключился, уснул или вышел из зоны Wi-Fi)"},
        AdviceCase{"AnOtherNetworkError", false, 2,
                   {kStamp + "ERROR recv failed: Connection reset by peer"},
                   "The connection was closed without an answer: restart the terminal "
                   "application",
                   "Соединение закрыто без ответа: перезапустите приложение на ТСД"},
        AdviceCase{"HungUpOnUsb", true, 2, {}, "The handheld closed the connection without an answer",
                   "ТСД закрыл соединение, не ответив"},
        AdviceCase{"NoConnection", false, 3, {}, "Port 9004 answered doctor a moment ago",
                   "Порт 9004 только что ответил на проверку doctor, а драйверу не ответил"},
        AdviceCase{"ProtocolError", false, 7, {}, "The terminal's answer is not one the driver understands",
                   "Ответ ТСД драйвер не понимает"},
        AdviceCase{"TerminalRefused", false, 5, {}, "The terminal application refused the test",
                   "Приложение на ТСД отклонило проверку"}),
    [](const auto& info) { return info.param.name; });

// ---- Text for a console that converts each piece it is given ----

TEST(Utf8Prefix, StopsBeforeACharacterTheEndCutsShort) {
    // Character starts: "ok " is 3 bytes, Ж starts at 3 (2 bytes), € at 5 (3 bytes) and the last
    // character at 8 (4 bytes), 12 bytes in all.
    const std::string text = "ok Ж€😀";  // 1, 2, 3 and 4 bytes
    const std::size_t zhe = 3, euro = 5, smile = 8;
    EXPECT_EQ(kvhost::wholeUtf8Prefix(text.data(), text.size()), text.size());
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        std::size_t expected = cut;
        // A cut strictly inside a character backs off to that character's start, e.g. a cut at 4
        // gives 3, 7 gives 5 and 10 gives 8. A cut on a boundary stays where it is.
        if (cut > zhe && cut < euro) expected = zhe;
        if (cut > euro && cut < smile) expected = euro;
        if (cut > smile && cut < text.size()) expected = smile;
        EXPECT_EQ(kvhost::wholeUtf8Prefix(text.data(), cut), expected) << cut;
    }
    // Bytes that are no UTF-8 go on at once: nothing would complete them.
    EXPECT_EQ(kvhost::wholeUtf8Prefix("a\x80\x80\x80\x80", 5), 5u);
    EXPECT_EQ(kvhost::wholeUtf8Prefix("a\xFF", 2), 2u);
}

// ---- The system's loader refusals in doctor's own words ----

struct LoaderWordsCase {
    const char* name;
    const char* error;  // as glibc's dlerror() words it
    std::string english;
    std::string russian;
};

void PrintTo(const LoaderWordsCase& c, std::ostream* out) {
    *out << c.name;
}

class DoctorLoaderWords : public testing::TestWithParam<LoaderWordsCase> {};

TEST_P(DoctorLoaderWords, NameTheCaseInBothLanguages) {
    const LoaderWordsCase& c = GetParam();
    // The library path is passed separately, so the words can tell a refusal of the library itself
    // from one about a file it needs.
    EXPECT_EQ(kvhost::loaderErrorWords(c.error, "/opt/kv/lib.so", Language::english), c.english);
    EXPECT_EQ(kvhost::loaderErrorWords(c.error, "/opt/kv/lib.so", Language::russian), c.russian);
}

// The pointer size decides which ELF class is the other width for this build, so the case holds on
// 32-bit and 64-bit builds alike.
const bool k64 = sizeof(void*) == 8;

// Cases: a missing file under the library's own path means no such file, while a missing file
// under another name is a missing dependency. A version not found names the glibc version needed,
// and an undefined symbol names the symbol. A message matching none of the cases is returned
// unchanged in both languages.
INSTANTIATE_TEST_SUITE_P(
    Doctor, DoctorLoaderWords,
    testing::Values(
        LoaderWordsCase{"NoSuchFile",
                        "/opt/kv/lib.so: cannot open shared object file: No such file or directory",
                        "no such file", "такого файла нет"},
        // The library is there; one it needs is not.
        LoaderWordsCase{"ADependencyMissing",
                        "libstdc++.so.6: cannot open shared object file: No such file or directory",
                        "it needs libstdc++.so.6, which this system does not have",
                        "для неё нужна библиотека libstdc++.so.6, а её в системе нет"},
        LoaderWordsCase{"NoPermission",
                        "/opt/kv/lib.so: cannot open shared object file: Permission denied",
                        "no permission to read the file", "нет права читать этот файл"},
        LoaderWordsCase{"AFolder", "/opt/kv/lib.so: cannot read file data: Is a directory",
                        "a folder, not a file", "это папка, а не файл"},
        LoaderWordsCase{"OtherWidth",
                        k64 ? "/opt/kv/lib.so: wrong ELF class: ELFCLASS32"
                            : "/opt/kv/lib.so: wrong ELF class: ELFCLASS64",
                        k64 ? "a 32-bit library, and this kvhost needs a 64-bit one"
                            : "a 64-bit library, and this kvhost needs a 32-bit one",
                        k64 ? "это 32-разрядная библиотека, а этому kvhost нужна 64-разрядная"
                            : "это 64-разрядная библиотека, а этому kvhost нужна 32-разрядная"},
        LoaderWordsCase{"NotELF", "/opt/kv/lib.so: invalid ELF header", "not a library for Linux",
                        "это не библиотека для Linux"},
        LoaderWordsCase{"TooShort", "/opt/kv/lib.so: file too short", "not a library for Linux",
                        "это не библиотека для Linux"},
        LoaderWordsCase{"NoExec", "/opt/kv/lib.so: failed to map segment from shared object",
                        "the system does not let code run from this folder (mounted noexec, for "
                        "example)",
                        "система не даёт запускать код из этой папки (например, она смонтирована "
                        "с noexec)"},
        LoaderWordsCase{"OlderGlibc",
                        "/lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.34' not found "
                        "(required by /opt/kv/lib.so)",
                        "it needs version GLIBC_2.34 of the C library, and this system's is older",
                        "для неё нужна библиотека C версии GLIBC_2.34, а в системе более старая"},
        LoaderWordsCase{"UndefinedSymbol", "/opt/kv/lib.so: undefined symbol: kvMissing",
                        "it needs kvMissing, which this system does not have",
                        "для неё нужна функция kvMissing, а в системе её нет"},
        // A case doctor has no words for keeps the system's own.
        LoaderWordsCase{"Unknown", "/opt/kv/lib.so: ELF load command address/offset not page-aligned",
                        "/opt/kv/lib.so: ELF load command address/offset not page-aligned",
                        "/opt/kv/lib.so: ELF load command address/offset not page-aligned"}),
    [](const auto& info) { return info.param.name; });

// Socket errors: doctor's words for those a probe can end in, the same in
// meaning in both languages, and none where the system's serve.
TEST(DoctorSocketWords, TheHandfulAProbeCanEndInHaveWordsInBothLanguages) {
    // Each of these errors has its own words: the English differs from strerror's text, and the
    // Russian holds a Cyrillic lead byte.
    for (const int error : {EHOSTUNREACH, ENETUNREACH, ENETDOWN, EACCES, EPERM, EADDRNOTAVAIL,
                            EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
        const char* english = kvhost::socketErrorWords(error, Language::english);
        const char* russian = kvhost::socketErrorWords(error, Language::russian);
        ASSERT_NE(english, nullptr) << error;
        ASSERT_NE(russian, nullptr) << error;
        EXPECT_STRNE(english, std::strerror(error));
        EXPECT_NE(std::string(russian).find("\xD0"), std::string::npos) << russian;
    }
    // An error outside the list gives null, so the system's own text is used.
    EXPECT_EQ(kvhost::socketErrorWords(ECONNRESET, Language::russian), nullptr);
    // Only a host that does not answer on its network is the handheld off.
    EXPECT_TRUE(kvhost::nobodyAnswers(EHOSTUNREACH));
    EXPECT_FALSE(kvhost::nobodyAnswers(ENETUNREACH));
    EXPECT_FALSE(kvhost::nobodyAnswers(EACCES));
}

}  // namespace
