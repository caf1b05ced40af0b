// The terminal link end to end: the built library against a scripted
// terminal on loopback, each test on an address of its own.
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Fixture.h"
#include "TerminalPeer.h"
#include "TestSystem.h"
#include "utf_reference.h"

using namespace kvtest;

namespace {

// Method numbers as the component's callFunction takes them. The tests below show how they differ:
// kDeviceTest opens a link of its own when none is open and closes it afterwards, while the four
// transfers (10 to 13) need a link from kOpen and never connect by themselves.
enum Method : long {
    kGetLastError = 2,
    kOpen = 5,
    kClose = 6,
    kDeviceTest = 7,
    kUploadTable = 10,
    kDownloadTable = 11,
    kDownloadTableEx = 12,
    kClearTable = 13,
};

// The loopback address ending in `last` within this build's range for these
// tests (KV_TEST_NET: 127.0.1. on Linux, 127.0.7. under wine).
std::string at(int last) {
    return KV_TEST_NET + std::to_string(last);
}

// Each int is cast to one char, so values 0 to 255 give one byte each. It is used to spell wire
// frames: bytes({0x20, 0, 0, 0, 0}) is the five-byte DeviceTest request with an empty payload.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

}  // namespace

// Adds a scripted terminal to HostTest, plus wrappers that call the component's methods with
// parameter vectors of the size each method expects. HostTest::call already expects callFunction
// itself to succeed, so the wrappers return only the method's boolean result.
class Exchange : public HostTest {
protected:
    // Starts the terminal at `address` and points the component at it.
    TerminalPeer& terminal(const std::string& address) {
        // Assigning the new peer destroys the one from an earlier call, if any. The component then
        // gets the same address in UTF-16, so a following Open connects there.
        peer = std::make_unique<TerminalPeer>(address);
        component->setAddress(utf16(address));
        return *peer;
    }

    bool open() {
        std::vector<Variant> params(1);
        return call(kOpen, params).boolean();
    }
    bool method(long number) {
        // DeviceTest takes two parameters and the other methods wrapped here take one. All of them
        // are empty Variants.
        std::vector<Variant> params(number == kDeviceTest ? 2 : 1);
        return call(number, params).boolean();
    }
    bool upload(const char16_t* table, const char16_t* mark) {
        // Parameter 0 stays empty, 1 is the table text and 2 the packet mark. The component
        // chooses among commands 0x10 to 0x13 from the mark and from what came before, as
        // UploadMarksChooseTheCommand and UploadRunsFirstMiddleLastAndSingle show.
        std::vector<Variant> params{Variant(), Variant::ofText(table), Variant::ofText(mark)};
        return call(kUploadTable, params).boolean();
    }
    // DownloadTable; the table through `table`.
    bool download(Variant* table = nullptr) {
        // Parameter 1 is both in and out. A caller's Variant is copied in, and params[1] is copied
        // back whether or not the call succeeded. That lets tests check that a failed download
        // leaves the caller's value as it was.
        std::vector<Variant> params(2);
        if (table != nullptr) params[1] = *table;
        bool ok = call(kDownloadTable, params).boolean();
        if (table != nullptr) *table = params[1];
        return ok;
    }
    std::int64_t lastError(std::string* message = nullptr) { return component->lastError(message); }
    // Whether the component's link is open, seen through ClearTable (which
    // sends only over an open link).
    bool linkOpen() {
        // ClearTable fails without sending anything when no link is open. So either of two results
        // proves a link: a success, or a failure that still added a request at the peer (an error
        // or mismatched reply). peer must be set before this is called.
        std::size_t before = peer->requests().size();
        bool ok = method(kClearTable);
        return ok || peer->requests().size() > before;
    }

    // The component is destroyed before the peer, so the link it closes on destruction ends at a
    // terminal that is still running.
    void TearDown() override {
        component.reset();
        peer.reset();
    }

    std::unique_ptr<TerminalPeer> peer;
};

// waitForConnections(1) waits until the peer side has accepted. The host gets exactly one notify
// call for the one Open.
TEST_F(Exchange, OpenConnectsAndTellsTheHost) {
    terminal(at(10));
    log.mark();
    EXPECT_TRUE(open());
    EXPECT_TRUE(peer->waitForConnections(1));
    EXPECT_EQ(connection.calls(), (std::vector<int>{kConnectionNotifySlot}));
    EXPECT_TRUE(log.containsRun({"creating socket at address: " + at(10)}));
}

// A second Open over a live link creates no socket and no second connection, yet it notifies the
// host again. It also resets the upload sequence, so a following "last" goes out as 0x13.
TEST_F(Exchange, OpenTwiceKeepsTheLinkAndRestartsTheUpload) {
    terminal(at(11));
    ASSERT_TRUE(open());
    ASSERT_TRUE(upload(u"a", u"first"));
    log.mark();
    EXPECT_TRUE(open());
    EXPECT_EQ(log.count("creating socket at address: " + at(11)), 0u);
    EXPECT_EQ(peer->connections(), 1);
    EXPECT_EQ(connection.calls(), (std::vector<int>{kConnectionNotifySlot, kConnectionNotifySlot}));
    // The second Open forgot the first packet: "last" now stands alone.
    ASSERT_TRUE(upload(u"b", u"last"));
    ASSERT_EQ(peer->requests().size(), 2u);
    EXPECT_EQ(peer->requests()[1].command, 0x13);
}

// The terminal's error reply 2 becomes driver code 6 and closes the link. With the listener gone,
// the next Open fails with code 3.
TEST_F(Exchange, RefusedConnectionFailsWithNoConnection) {
    terminal(at(12));
    peer->setScript([](const Request&, PeerSession& s) { s.sendError(2); });
    ASSERT_TRUE(open());
    EXPECT_FALSE(method(kClearTable));  // leaves code 6
    peer.reset();                       // nobody listens any more
    component->setAddress(utf16(at(12)));
    EXPECT_FALSE(open());
    EXPECT_EQ(connection.calls(), (std::vector<int>{kConnectionNotifySlot, kConnectionNotifySlot}));
    // The failed connection replaces the earlier code: the user sees why
    // this call failed.
    std::string message;
    EXPECT_EQ(lastError(&message), 3);
    EXPECT_EQ(message, "Нет соединения");
    // The component still points at at(12). The new peer at at(13) only gives linkOpen a peer to
    // count requests on, and it must see none.
    peer = std::make_unique<TerminalPeer>(at(13));
    EXPECT_FALSE(linkOpen());
}

// DeviceTest sends command 0x20 with length 0 and no payload, then closes the link even though
// Open made it. So the host is notified twice and "close" is the last log line.
TEST_F(Exchange, DeviceTestOverAnOpenLinkClosesItAfterwards) {
    terminal(at(14));
    ASSERT_TRUE(open());
    log.mark();
    EXPECT_TRUE(method(kDeviceTest));
    EXPECT_EQ(peer->received(), bytes({0x20, 0, 0, 0, 0}));
    EXPECT_TRUE(peer->waitForDisconnect());
    EXPECT_EQ(connection.calls(), (std::vector<int>{kConnectionNotifySlot, kConnectionNotifySlot}));
    EXPECT_TRUE(log.containsRun({"sendCommand"}));
    EXPECT_EQ(log.lines().back(), "close");
    // Transfers need a new Open: nothing is sent.
    std::vector<Variant> params{Variant(), Variant::ofText(u"t"), Variant::ofText(u"last")};
    // The upload over the now-closed link fails with code 3. The peer's request count stays at
    // DeviceTest's one.
    EXPECT_FALSE(call(kUploadTable, params).boolean());
    EXPECT_EQ(peer->requests().size(), 1u);
    EXPECT_EQ(lastError(), 3);
}

TEST_F(Exchange, DeviceTestOpensByItself) {
    terminal(at(15));
    EXPECT_TRUE(method(kDeviceTest));
    EXPECT_EQ(peer->connections(), 1);
    EXPECT_TRUE(peer->waitForDisconnect());
}

// No listener answers at(16). The connection attempt still notifies the host once, no command is
// sent, the link is closed, and code 3 is left.
TEST_F(Exchange, DeviceTestWithNoTerminalFailsAndStillTellsTheHost) {
    component->setAddress(utf16(at(16)));
    log.mark();
    EXPECT_FALSE(method(kDeviceTest));
    EXPECT_EQ(connection.calls(), (std::vector<int>{kConnectionNotifySlot}));
    EXPECT_EQ(log.count("sendCommand"), 0u);
    EXPECT_EQ(log.lines().back(), "close");
    std::string message;
    EXPECT_EQ(lastError(&message), 3);
    EXPECT_EQ(message, "Нет соединения");
}

// The peer listens the whole time, yet none of the four transfers connects: each fails with code
// 3, and connections() stays 0.
TEST_F(Exchange, TransfersWithoutALinkSendNothingAndConnectNowhere) {
    terminal(at(17));
    const std::function<bool()> transfers[] = {
        [&] { return method(kClearTable); },
        [&] { return download(); },
        [&] { return upload(u"x", u"first"); },
        [&] {
            std::vector<Variant> params{Variant(), Variant(), Variant::ofText(u"Current")};
            return call(kDownloadTableEx, params).boolean();
        },
    };
    for (const auto& transfer : transfers) {
        EXPECT_FALSE(transfer());
        std::string message;
        EXPECT_EQ(lastError(&message), 3);
        EXPECT_EQ(message, "Нет соединения");
    }
    EXPECT_EQ(peer->connections(), 0);
}

// A frame is one command byte, a four-byte big-endian length, then the payload. A DownloadTable
// without a table argument asks for "Default" (0x80, length 7, then its seven letters). ClearTable
// is 0x40 with length 0.
TEST_F(Exchange, RequestFramesAreExact) {
    terminal(at(18));
    ASSERT_TRUE(open());
    EXPECT_TRUE(download());
    EXPECT_TRUE(method(kClearTable));
    EXPECT_EQ(peer->received(),
              bytes({0x80, 0, 0, 0, 7, 'D', 'e', 'f', 'a', 'u', 'l', 't', 0x40, 0, 0, 0, 0}));
}

// The component must read and discard each of the three keep-alives before it matches the reply's
// command.
TEST_F(Exchange, KeepAlivesBeforeTheReplyAreSkipped) {
    terminal(at(19));
    peer->setScript([](const Request& r, PeerSession& s) {
        for (int i = 0; i < 3; ++i) s.sendKeepAlive();
        s.sendFrame(r.command);
    });
    ASSERT_TRUE(open());
    EXPECT_TRUE(method(kClearTable));
}

// The keep-alive carries a length of 0x01020304. Honoured, that would make the component wait for
// 16909060 bytes and swallow the real reply as payload, so "ok" arriving shows the field is
// ignored.
TEST_F(Exchange, AKeepAliveLengthFieldMeansNothing) {
    terminal(at(20));
    peer->setScript([](const Request& r, PeerSession& s) {
        s.sendKeepAlive(0x01020304);
        s.sendFrame(r.command, "ok");
    });
    ASSERT_TRUE(open());
    Variant table;
    EXPECT_TRUE(download(&table));
    EXPECT_EQ(table.utf8(), "ok");
}

// Terminal code n becomes driver code n + 4: 3 gives 7, 9 gives 13, and only codes 0 to 3 have
// messages of their own. 0x7FFFFFFB + 4 = 0x7FFFFFFF is the largest kept. From 0x7FFFFFFC up, the
// sum would pass 0x7FFFFFFF, so those codes all fall back to 7.
TEST_F(Exchange, ErrorRepliesBecomeDriverCodesAndCloseTheLink) {
    struct Case {
        std::uint32_t terminalCode;
        std::int64_t driverCode;
        const char* message;
    };
    const Case cases[] = {
        {0, 4, "Нет данных"},
        {1, 5, "Нет документов для выгрузки"},
        {2, 6, "Не выбран текущий документ на устройстве"},
        {3, 7, "Ошибка протокола"},
        // Beyond the table: the code as it is, with the protocol message.
        // 8 is the first code past the table's last entry.
        {4, 8, "Ошибка протокола"},
        {5, 9, "Ошибка протокола"},
        {9, 13, "Ошибка протокола"},
        {0x7FFFFFFB, 0x7FFFFFFF, "Ошибка протокола"},
        // Codes whose sum would not stay a positive 32-bit number (0xFFFFFFFC
        // would read as "no error") are a protocol error.
        {0x7FFFFFFC, 7, "Ошибка протокола"},
        {0x80000000, 7, "Ошибка протокола"},
        {0xFFFFFFFC, 7, "Ошибка протокола"},
        {0xFFFFFFFD, 7, "Ошибка протокола"},
        {0xFFFFFFFF, 7, "Ошибка протокола"},
    };
    terminal(at(21));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminalCode);
        peer->setScript(
            [&](const Request&, PeerSession& s) { s.sendError(c.terminalCode, 0xDEADBEEF); });
        // Each case reopens, because every error reply closes the link; waitForDisconnect below
        // checks that close.
        ASSERT_TRUE(open());
        log.mark();
        EXPECT_FALSE(method(kClearTable));
        EXPECT_TRUE(log.containsRun({"Has Error1: " + std::to_string(c.terminalCode)}));
        EXPECT_TRUE(peer->waitForDisconnect());
        std::string message;
        EXPECT_EQ(lastError(&message), c.driverCode);
        EXPECT_EQ(message, c.message);
        // Reading the error clears it: the second read gives code 0 with its message.
        EXPECT_EQ(lastError(&message), 0);
        EXPECT_EQ(message, "Нет ошибок");
    }
}

// The upload marked "middle" goes out as 0x10 and gets a 0x11 reply, and DeviceTest's 0x20 gets
// 0x21. A reply for another command is code 7 but, unlike an error reply, keeps the link. Only
// DeviceTest's own close brings connections() to 2.
TEST_F(Exchange, AReplyForAnotherCommandFailsButKeepsTheLink) {
    terminal(at(22));
    peer->setScript([](const Request& r, PeerSession& s) {
        if (r.command == 0x10) {
            s.sendFrame(0x11, "abc");
        } else if (r.command == 0x20) {
            s.sendFrame(0x21);
        } else {
            s.sendFrame(r.command);
        }
    });
    ASSERT_TRUE(open());
    EXPECT_FALSE(upload(u"x", u"middle"));
    std::string message;
    EXPECT_EQ(lastError(&message), 7);
    EXPECT_EQ(message, "Ошибка протокола");
    EXPECT_FALSE(method(kDeviceTest));
    EXPECT_EQ(lastError(), 7);
    ASSERT_TRUE(open());
    EXPECT_TRUE(method(kClearTable));
    EXPECT_EQ(peer->connections(), 2);  // DeviceTest closed the first link
}

// Only the command in the reply header differs here, with no payload at all. linkOpen then
// confirms that the mismatch left the link up.
TEST_F(Exchange, AnEmptyReplyOfAnotherCommandFailsButKeepsTheLink) {
    terminal(at(23));
    peer->setScript([](const Request& r, PeerSession& s) {
        s.sendFrame(r.command == 0x40 ? 0x41 : r.command);
    });
    ASSERT_TRUE(open());
    EXPECT_FALSE(method(kClearTable));
    EXPECT_EQ(lastError(), 7);
    EXPECT_TRUE(linkOpen());
    EXPECT_EQ(peer->connections(), 1);
}

// One way for the peer to misbehave after reading a request, with the log lines the component must
// write in that order.
struct TransportCase {
    const char* name;
    std::function<void(PeerSession&)> misbehave;
    std::vector<std::string> expectedLog;
};

// Each case passes an integer Variant as the table and checks that the failed download leaves it
// an integer. Each then expects code 2, a closed link, and a fresh Open on the next round. The log
// figures give bytes got against bytes awaited: 2 of a 5-byte header, 2 of a 4-byte error code, or
// 3 of the payload followed by a read returning 0.
TEST_F(Exchange, TransportFailuresSetCode2AndCloseTheLink) {
    const TransportCase cases[] = {
        {"closed before the reply",
         [](PeerSession& s) { s.closeConnection(); },
         {"ERROR Read cmd 0 uint8_ts instead of 5, socket last error: -13"}},
        {"header cut short",
         [](PeerSession& s) {
             s.sendBytes(bytes({0x80, 0}));
             s.closeConnection();
         },
         {"ERROR Read cmd 2 uint8_ts instead of 5, socket last error: -13"}},
        {"error code cut short",
         [](PeerSession& s) {
             s.sendBytes(bytes({0x08, 0, 0, 0, 0, 0, 0}));
             s.closeConnection();
         },
         {"ERROR Read errcode 2 uint8_ts instead of 4, socket last error: -13"}},
        {"payload cut short",
         [](PeerSession& s) {
             s.sendHeader(0x80, 10);
             s.sendBytes("abc");
             s.closeConnection();
         },
         {"Await uint8_ts: 10", "Read uint8_ts: 3", "Read uint8_ts: 0"}},
        {"4 GB announced",
         [](PeerSession& s) {
             // An announced length of 0xFFFFFFFF is logged as 4294967295, and the component still
             // reads only the 3 bytes that come.
             s.sendHeader(0x80, 0xFFFFFFFF);
             s.sendBytes("abc");
             s.closeConnection();
         },
         {"Await uint8_ts: 4294967295", "Read uint8_ts: 3", "Read uint8_ts: 0"}},
    };
    terminal(at(24));
    for (const TransportCase& c : cases) {
        SCOPED_TRACE(c.name);
        peer->setScript([&](const Request&, PeerSession& s) { c.misbehave(s); });
        ASSERT_TRUE(open());
        log.mark();
        Variant table = Variant::ofInt(1);
        EXPECT_FALSE(download(&table));
        EXPECT_EQ(table.type(), kTypeInt);
        EXPECT_TRUE(log.containsRun(c.expectedLog));
        std::string message;
        EXPECT_EQ(lastError(&message), 2);
        EXPECT_EQ(message, "Сетевая ошибка");
        EXPECT_TRUE(peer->waitForDisconnect());
        EXPECT_FALSE(linkOpen());
    }
}

// A wrong address that reaches some other service on the port: its answer,
// read as a reply, announces about 1.4 GB ('H', then "TTP/" as the length).
// Memory follows what arrives, so while that service stalls after 3 MiB the
// host holds little more than that, on 32-bit systems too.
TEST_F(Exchange, AHugeAnnouncementCostsOnlyWhatArrives) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // The first five bytes "HTTP/" are read as a header: 'H' as the command and "TTP/" as the
    // big-endian length 0x5454502F, which is 1414811695. Resizing to 5 + 3 MiB leaves exactly 3
    // MiB after that header.
    std::string answer = "HTTP/1.1 400 Bad Request\r\n\r\n";
    answer.resize(5 + 3 * kMiB, 'x');
    // The expected log has one such line per MiB taken in, so seeing two of them means the
    // component holds 2 MiB of the reply.
    const std::string block = "Read uint8_ts: " + std::to_string(kMiB);
    std::size_t before = 0;
    std::size_t stalled = 0;
    terminal(at(60)).setScript([&](const Request&, PeerSession& s) {
        // heldMemory is sampled inside the peer's script, before sending and while stalled. The 64
        // MiB allowance checked below is far under the 1.4 GB announced.
        before = heldMemory();
        s.sendBytes(answer);
        // Stalls once the component has taken in its first two megabytes.
        for (int i = 0; i < 1000 && log.count(block) < 2; ++i) s.pause(10);
        stalled = heldMemory();
        s.closeConnection();
    });
    ASSERT_TRUE(open());
    log.mark();
    EXPECT_FALSE(download());
    EXPECT_TRUE(log.containsRun({"Await uint8_ts: 1414811695", block, block, block, "Read uint8_ts: 0"}));
    EXPECT_EQ(lastError(), 2);
    EXPECT_LT(stalled, before + 64 * kMiB)
        << "held " << (stalled - before) / 1024 << " KiB more while the peer stalled";
}

TEST_F(Exchange, ARequestThatCannotBeSentIsATransportFailure) {
    // SIGPIPE keeps its default action: a send on a broken link must not
    // end the host process.
    const BrokenPipeEndsTheProcess brokenPipe;
    terminal(at(41));
    // The peer hangs up right after accepting, so Open succeeds and the upload meets a closed
    // link. The failure may show at the header send, the data send or the reply read, and any of
    // the three log lines passes.
    peer->setHangUpOnAccept(true);
    ASSERT_TRUE(open());
    ASSERT_TRUE(peer->waitForConnections(1));
    ASSERT_TRUE(peer->waitForDisconnect());
    log.mark();
    std::vector<Variant> params{Variant(), Variant::ofText(u"a table"), Variant::ofText(u"first")};
    EXPECT_FALSE(call(kUploadTable, params).boolean());
    bool sendFailed = false;
    for (const std::string& line : log.lines()) {
        sendFailed |= line.rfind("ERROR Send header: -", 0) == 0 ||
                      line.rfind("ERROR Send data : -", 0) == 0 ||
                      line.rfind("ERROR Read cmd 0 uint8_ts instead of 5", 0) == 0;
    }
    EXPECT_TRUE(sendFailed);
    EXPECT_EQ(lastError(), 2);
    EXPECT_FALSE(linkOpen());
}

TEST_F(Exchange, RepliesArrivingOneByteAtATimeAreAssembled) {
    const std::string document =
        "<Table><Record BarCode=\"4600000000001\" Quantity=\"2\"/></Table>";
    terminal(at(25));
    peer->setScript([&](const Request& r, PeerSession& s) {
        // A five-byte frame with command 0x54 and no payload goes ahead of the reply, which the
        // component must skip. Everything arrives one byte per write, so headers and payload must
        // be assembled across partial reads.
        s.sendBytesOneByOne(bytes({0x54, 0, 0, 0, 0}) + frame(r.command, document));
    });
    ASSERT_TRUE(open());
    Variant table;
    EXPECT_TRUE(download(&table));
    EXPECT_EQ(table.utf8(), document);
}

// The reply comes only after five pauses, each followed by a keep-alive. The call must still
// succeed.
TEST_F(Exchange, ASlowTerminalSendingKeepAlivesIsWaitedFor) {
    terminal(at(26));
    peer->setScript([](const Request& r, PeerSession& s) {
        for (int i = 0; i < 5; ++i) {
            s.pause(60);
            s.sendKeepAlive();
        }
        s.sendFrame(r.command);
    });
    ASSERT_TRUE(open());
    EXPECT_TRUE(method(kClearTable));
}

// A mark picks 0x11 only when it is a leading part of "first", case included: the empty mark, "f"
// up to "first". Anything longer or otherwise cased, such as "firstx" or "First", gives 0x10. So
// do "lastx", "Last" and " last", as none is a leading part of "last".
TEST_F(Exchange, UploadMarksChooseTheCommand) {
    struct Case {
        const char16_t* mark;
        int command;
    };
    const Case cases[] = {
        {u"first", 0x11}, {u"", 0x11},        {u"f", 0x11},      {u"fi", 0x11},
        {u"fir", 0x11},   {u"firs", 0x11},    {u"firstx", 0x10}, {u"First", 0x10},
        {u"FIRST", 0x10}, {u"packet", 0x10},  {u"lastx", 0x10},  {u"Last", 0x10},
        {u" last", 0x10}, {u"regular", 0x10},
    };
    terminal(at(27));
    ASSERT_TRUE(open());
    for (const Case& c : cases) {
        EXPECT_TRUE(upload(u"x", c.mark)) << utf8(c.mark);
        EXPECT_EQ(peer->requests().back().command, c.command) << utf8(c.mark);
    }
}

// The four single uploads make requests 0 to 3, so the mixed run starts at index 4. In it the
// empty mark at index 5 is again 0x11, "regular" is 0x10, and after a first packet "last" is 0x12.
TEST_F(Exchange, UploadRunsFirstMiddleLastAndSingle) {
    terminal(at(28));
    ASSERT_TRUE(open());
    // "last" straight after Open is a whole table in one packet; each leading
    // part of "last" counts.
    for (const char16_t* mark : {u"last", u"l", u"la", u"las"}) {
        ASSERT_TRUE(open());
        EXPECT_TRUE(upload(u"whole", mark));
        EXPECT_EQ(peer->requests().back().command, 0x13);
    }
    ASSERT_TRUE(open());
    EXPECT_TRUE(upload(u"Привет, ", u"first"));
    EXPECT_TRUE(upload(u"мир", u""));
    EXPECT_TRUE(upload(u"middle", u"regular"));
    EXPECT_TRUE(upload(u"!", u"last"));
    // The last packet does not forget the first: another "last" is 0x12 too.
    EXPECT_TRUE(upload(u"again", u"last"));
    std::vector<Request> got = peer->requests();
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[4].command, 0x11);
    EXPECT_EQ(got[4].payload, "Привет, ");
    EXPECT_EQ(got[5].command, 0x11);
    EXPECT_EQ(got[6].command, 0x10);
    EXPECT_EQ(got[7].command, 0x12);
    EXPECT_EQ(got[7].payload, "!");
    EXPECT_EQ(got[8].command, 0x12);
    // The final ten bytes are 0x12, the length 5 and "again". The second "last" is still sent as a
    // continuation of the started sequence.
    EXPECT_EQ(peer->received().substr(peer->received().size() - 10),
              bytes({0x12, 0, 0, 0, 5}) + "again");
}

// The peer answers 0x11 with 0x10, so the first upload fails on a reply for another command. The
// following "last" still goes out as 0x12: sending the first packet, not its acknowledgement,
// marks the sequence as started.
TEST_F(Exchange, AFailedFirstPacketStillCountsAsStarted) {
    terminal(at(29));
    peer->setScript([](const Request& r, PeerSession& s) {
        if (r.command == 0x11)
            s.sendFrame(0x10);
        else
            s.sendFrame(r.command);
    });
    ASSERT_TRUE(open());
    EXPECT_FALSE(upload(u"a", u"first"));
    EXPECT_TRUE(upload(u"b", u"last"));
    EXPECT_EQ(peer->requests().back().command, 0x12);
}

// There are four bad inputs: a lone low surrogate, an integer, a boolean, and a long Cyrillic text
// with a lone low surrogate just before its last unit. Each fails with code 7 and at least one
// ERROR log line.
TEST_F(Exchange, UploadOfBadTextSendsNothing) {
    terminal(at(30));
    ASSERT_TRUE(open());
    const char16_t lone[] = {u'a', 0xDC00, u'b', 0};
    std::vector<std::vector<Variant>> inputs;
    inputs.push_back({Variant(), Variant::ofText(lone), Variant::ofText(u"first")});
    inputs.push_back({Variant(), Variant::ofInt(3), Variant::ofText(u"first")});
    inputs.push_back({Variant(), Variant::ofBool(true), Variant::ofText(u"last")});
    // Valid for megabytes, with one lone surrogate at the very end: the text
    // is known bad before any of it goes out.
    std::u16string badAtTheEnd(3u << 20, u'ж');
    badAtTheEnd.back() = 0xDC01;
    badAtTheEnd += u'z';
    inputs.push_back({Variant(), Variant::ofText(badAtTheEnd.c_str()), Variant::ofText(u"last")});
    for (auto& params : inputs) {
        log.mark();
        EXPECT_FALSE(call(kUploadTable, params).boolean());
        std::string message;
        EXPECT_EQ(lastError(&message), 7);
        EXPECT_EQ(message, "Ошибка протокола");
        bool sawError = false;
        for (const std::string& line : log.lines()) sawError |= line.rfind("ERROR", 0) == 0;
        EXPECT_TRUE(sawError);
    }
    EXPECT_TRUE(peer->requests().empty());
    // The link stays as it was, and nothing was counted as started.
    EXPECT_TRUE(upload(u"t", u"last"));
    EXPECT_EQ(peer->requests().back().command, 0x13);
    EXPECT_EQ(peer->received(), frame(0x13, "t")) << "not one byte of the bad texts went out";
}

// The table goes out as it is converted, piece by piece: the bytes on the
// wire are those of the whole text converted at once, wherever the pieces
// end (a surrogate pair is never split), for any mix of one- to four-byte
// forms.
TEST_F(Exchange, UploadSendsTheWholeTextsUtf8Form) {
    // The fixed seed makes the texts the same on every run. The shares are percentages of picks:
    // printable ASCII 0x20 to 0x7E (one UTF-8 byte), Cyrillic 0x410 to 0x44F (two), 0x4E00 to
    // 0x9DFF (three), and the rest code points from 0x10000 as surrogate pairs (four). A pair
    // added last can take the text one unit past `units`.
    std::mt19937 random(20261217);
    auto randomText = [&](std::size_t units, int asciiShare, int cyrillicShare, int wideShare) {
        std::u16string text;
        while (text.size() < units) {
            const int pick = static_cast<int>(random() % 100);
            if (pick < asciiShare) {
                text += static_cast<char16_t>(0x20 + random() % 0x5F);
            } else if (pick < asciiShare + cyrillicShare) {
                text += static_cast<char16_t>(0x410 + random() % 0x40);
            } else if (pick < asciiShare + cyrillicShare + wideShare) {
                text += static_cast<char16_t>(0x4E00 + random() % 0x5000);
            } else {
                const std::uint32_t cp = 0x10000 + random() % 0x100000;
                text += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                text += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
        }
        return text;
    };
    struct Case {
        const char* name;
        std::u16string text;
    };
    const Case cases[] = {
        {"a mix of every form", randomText(1200000, 40, 30, 10)},
        {"surrogate pairs only", randomText(1000000, 0, 0, 0)},
        {"Cyrillic only", randomText(800000, 0, 100, 0)},
        {"three-byte forms only", randomText(800000, 0, 0, 100)},
        {"ASCII with a pair every so often", randomText(1500000, 99, 0, 0)},
        {"empty", u""},
    };
    terminal(at(61));
    ASSERT_TRUE(open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ref::encode converts the whole text at once. Its bytes are what the component's
        // piece-by-piece sending must reproduce, and for "empty" that is a zero-length payload.
        const ref::Encoded expected = ref::encode(c.text);
        ASSERT_TRUE(expected.ok);
        EXPECT_TRUE(upload(c.text.c_str(), u"last"));
        ASSERT_FALSE(peer->requests().empty());
        EXPECT_EQ(peer->requests().back().command, 0x13);
        EXPECT_TRUE(peer->requests().back().payload == expected.bytes)
            << "payload of " << peer->requests().back().payload.size() << " bytes, expected "
            << expected.bytes.size();
    }
}

// The terminal goes away after taking part of a large table: the rest cannot
// be sent, which is a transport failure like any other.
TEST_F(Exchange, AnUploadCutOffHalfwayIsATransportFailure) {
    std::u16string table;
    while (table.size() < (24u << 20)) table += u"<Record Name=\"Товар\" Quantity=\"2\"/>\n";
    terminal(at(62)).setReadLimit(512 * 1024, true);
    ASSERT_TRUE(open());
    log.mark();
    EXPECT_FALSE(upload(table.c_str(), u"last"));
    // An intake of at least 512 KiB shows that the failure came after part of the table had gone
    // out.
    EXPECT_GE(peer->intake(), 512u * 1024);
    bool sendFailed = false;
    for (const std::string& line : log.lines()) {
        sendFailed |= line.rfind("ERROR Send data : -", 0) == 0;
    }
    EXPECT_TRUE(sendFailed);
    std::string message;
    EXPECT_EQ(lastError(&message), 2);
    EXPECT_EQ(message, "Сетевая ошибка");
    EXPECT_FALSE(linkOpen());
}

// A missing table and a null text are sent as an empty payload. Marks that are a number or a null
// text count as the empty mark, so both uploads go out as 0x11.
TEST_F(Exchange, EmptyOrNullTablesAndMarksAreEmptyTexts) {
    terminal(at(31));
    ASSERT_TRUE(open());
    std::vector<Variant> params{Variant(), Variant(), Variant::ofInt(5)};
    EXPECT_TRUE(call(kUploadTable, params).boolean());
    params = {Variant(), Variant::ofText(nullptr), Variant::ofText(nullptr)};
    EXPECT_TRUE(call(kUploadTable, params).boolean());
    std::vector<Request> got = peer->requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].command, 0x11);  // a mark without text counts as empty: first
    EXPECT_EQ(got[0].payload, "");
    EXPECT_EQ(got[1].command, 0x11);
}

// Each payload becomes UTF-16 in memory asked of the host: one request of (units + 1) × 2 bytes,
// the text plus a terminating zero. "Привет" is 6 units, so 14 bytes are asked for. The comparison
// below includes that zero.
TEST_F(Exchange, DownloadDeliversTheTableInHostMemory) {
    struct Case {
        std::string payload;
        std::u16string expected;
    };
    const Case cases[] = {
        {"abc", u"abc"},
        {"Привет", u"Привет"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        // Up to the first zero byte.
        {std::string("ab\0cd", 5), u"ab"},
        {std::string("\0abc", 4), u""},
        // A cut-off last sequence ends the text.
        {"abc\xD0", u"abc"},
    };
    terminal(at(32));
    ASSERT_TRUE(open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        peer->setDownloadReply(c.payload);
        memory.clear();
        Variant table;
        EXPECT_TRUE(download(&table));
        EXPECT_EQ(table.type(), kTypeText);
        EXPECT_EQ(table.length(), c.expected.size());
        ASSERT_NE(table.text(), nullptr);
        EXPECT_EQ(std::u16string(table.text(), c.expected.size() + 1), c.expected + u'\0');
        EXPECT_EQ(memory.requests(),
                  (std::vector<unsigned long>{static_cast<unsigned long>((c.expected.size() + 1) * 2)}));
    }
    EXPECT_EQ(lastError(), 0);
}

TEST_F(Exchange, DownloadLogsTheExchange) {
    terminal(at(33));
    peer->setDownloadReply("abc");
    ASSERT_TRUE(open());
    log.mark();
    EXPECT_TRUE(download());
    EXPECT_TRUE(log.containsRun({"sendCommand", "Await uint8_ts: 3", "Read uint8_ts: 3"}));
}

// An empty reply gives code 4 and leaves the table Variant untouched. It asks the host for no
// memory and keeps the link.
TEST_F(Exchange, AnEmptyDownloadFailsWithNoData) {
    terminal(at(34));
    peer->setDownloadReply("");
    ASSERT_TRUE(open());
    Variant table = Variant::ofInt(9);
    EXPECT_FALSE(download(&table));
    EXPECT_EQ(table.type(), kTypeInt);
    EXPECT_EQ(table.integer(), 9);
    EXPECT_TRUE(memory.requests().empty());
    std::string message;
    EXPECT_EQ(lastError(&message), 4);
    EXPECT_EQ(message, "Нет данных");
    EXPECT_TRUE(linkOpen());
}

// With the host refusing, "abc" still asks for 8 bytes: 3 units plus the zero, two bytes each. The
// download then fails with code 4, the table stays an integer, and the link stays open.
TEST_F(Exchange, ARefusingHostMakesTheDownloadFailWithNoData) {
    terminal(at(35));
    peer->setDownloadReply("abc");
    ASSERT_TRUE(open());
    memory.refuseAll(true);
    Variant table;
    table.setType(kTypeInt);
    EXPECT_FALSE(download(&table));
    EXPECT_EQ(table.type(), kTypeInt);
    EXPECT_EQ(memory.requests(), (std::vector<unsigned long>{8}));
    memory.refuseAll(false);
    std::string message;
    EXPECT_EQ(lastError(&message), 4);
    EXPECT_EQ(message, "Нет данных");
    EXPECT_TRUE(linkOpen());
}

// The payloads are UTF-8 errors by the standard: an overlong form of zero, a lead byte above F4,
// D0 followed by a non-continuation byte, and FF. None is delivered: no host memory, the Variant
// stays empty, code 7, an ERROR line naming DownloadTable, and the link is kept.
TEST_F(Exchange, InvalidUtf8FromTheTerminalIsNotDelivered) {
    terminal(at(36));
    ASSERT_TRUE(open());
    for (const std::string& payload : {std::string("ab\xC0\x80"), std::string("\xF5\x80\x80\x80"),
                                       std::string("a\xD0\x41z"), std::string("\xFF")}) {
        peer->setDownloadReply(payload);
        memory.clear();
        log.mark();
        Variant table;
        EXPECT_FALSE(download(&table));
        EXPECT_EQ(table.type(), kTypeEmpty);
        EXPECT_TRUE(memory.requests().empty());
        EXPECT_EQ(lastError(), 7);
        bool sawError = false;
        for (const std::string& line : log.lines())
            sawError |= line.rfind("ERROR DownloadTable: ", 0) == 0;
        EXPECT_TRUE(sawError);
    }
    EXPECT_TRUE(linkOpen());
}

// The log line names the method that was called and the zero-based offset of the first bad byte:
// 0xC0 is byte 2 of "ab\xC0\x80".
TEST_F(Exchange, InvalidUtf8DuringDownloadTableExNamesThatMethod) {
    terminal(at(42));
    peer->setDownloadReply("ab\xC0\x80");
    ASSERT_TRUE(open());
    log.mark();
    std::vector<Variant> params{Variant(), Variant(), Variant::ofText(u"Current")};
    EXPECT_FALSE(call(kDownloadTableEx, params).boolean());
    EXPECT_EQ(lastError(), 7);
    EXPECT_EQ(log.count("ERROR DownloadTableEx: the terminal sent text that is not valid UTF-8 "
                        "at byte 2; nothing delivered"),
              1u);
}

// DownloadTableEx sends its parameter 2 text as the payload of a 0x80 request, where DownloadTable
// sends "Default". It logs that text after "Param is" and returns the table in parameter 1.
TEST_F(Exchange, DownloadTableExSendsTheRequestText) {
    terminal(at(37));
    peer->setDownloadReply("<Table/>");
    ASSERT_TRUE(open());
    log.mark();
    std::vector<Variant> params{Variant(), Variant(), Variant::ofText(u"Документ №5")};
    EXPECT_TRUE(call(kDownloadTableEx, params).boolean());
    EXPECT_EQ(params[1].utf8(), "<Table/>");
    EXPECT_TRUE(log.containsRun({"Param is Документ №5", "sendCommand"}));
    ASSERT_EQ(peer->requests().size(), 1u);
    EXPECT_EQ(peer->requests()[0].command, 0x80);
    EXPECT_EQ(peer->requests()[0].payload, "Документ №5");
}

// A request parameter that is not text gives code 7 before anything is sent, and the link stays.
TEST_F(Exchange, DownloadTableExWithABadRequestSendsNothing) {
    terminal(at(38));
    ASSERT_TRUE(open());
    std::vector<Variant> params{Variant(), Variant(), Variant::ofInt(1)};
    EXPECT_FALSE(call(kDownloadTableEx, params).boolean());
    EXPECT_EQ(lastError(), 7);
    EXPECT_TRUE(peer->requests().empty());
    EXPECT_TRUE(linkOpen());
}

// About 6 MiB of records are downloaded, then uploaded back as a single "last" packet over the
// same link. The upload must reproduce the same UTF-8 bytes.
TEST_F(Exchange, ALargeTableTravelsBothWays) {
    std::string document;
    for (int i = 0; document.size() < (6u << 20); ++i) {
        document += "<Record BarCode=\"" + std::to_string(4600000000000 + i) + "\" Name=\"Товар " +
                    std::to_string(i) + "\"/>";
    }
    terminal(at(39));
    peer->setDownloadReply(document);
    ASSERT_TRUE(open());
    Variant table;
    ASSERT_TRUE(download(&table));
    EXPECT_EQ(table.utf8(), document);
    std::u16string units = utf16(document);
    EXPECT_TRUE(upload(units.c_str(), u"last"));
    EXPECT_EQ(peer->requests().back().payload, document);
}

TEST_F(Exchange, CloseAndDoneAndDestructionCloseTheLink) {
    terminal(at(40));
    ASSERT_TRUE(open());
    log.mark();
    EXPECT_TRUE(method(kClose));
    EXPECT_TRUE(peer->waitForDisconnect());
    EXPECT_EQ(log.lines().back(), "close");
    EXPECT_TRUE(method(kClose));  // nothing open: still true

    ASSERT_TRUE(open());
    // Done is called through the host's slot and closes the link. The component can still Open
    // afterwards, which the third accepted connection shows.
    component->call<void>(kSlotDone);
    EXPECT_TRUE(peer->waitForDisconnect());
    // Still usable after Done.
    ASSERT_TRUE(open());
    EXPECT_TRUE(peer->waitForConnections(3));
    log.mark();
    component->destroy();
    EXPECT_TRUE(peer->waitForDisconnect());
    // After destroy, the log from the mark must end with "Done" then "close"; its first line is
    // taken as it is.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{log.lines()[0], "Done", "close"}));
}
