// A terminal that keeps its connection but stops answering, or stops taking
// what is sent to it, is given up once nothing has moved for the silence
// limit; one that works, however slowly, is never cut off. The test build of
// the library takes the limit from KV_TEST_LINK_TIMINGS: 1500 ms here instead
// of the shipped 300 s.
#include <chrono>
#include <string>
#include <vector>

#include "Fixture.h"
#include "TerminalPeer.h"
#include "TestSockets.h"
#include "TestSystem.h"

using namespace kvtest;

namespace {

enum Method : long { kOpen = 5, kUploadTable = 10, kDownloadTable = 11, kClearTable = 13 };

constexpr int kLimitMs = 1500;
const char kTimings[] = "30,10,3,60000,1500";

const char kNoReplyLine[] =
    "ERROR no reply from the terminal: nothing arrived for 1500 ms; the connection is closed";
const char kNotTakenLine[] =
    "ERROR the terminal takes no data: nothing went out for 1500 ms; the connection is closed";

// KV_TEST_NET: 127.0.12. on Linux, 127.0.13. under wine.
std::string at(int last) {
    return KV_TEST_NET + std::to_string(last);
}

Library& seamsLibrary() {
    static Library library((setEnvironment("KV_TEST_LINK_TIMINGS", kTimings),
                            libraryPath(KV_SEAMS_LIBRARY_PATH)));
    return library;
}

using Clock = std::chrono::steady_clock;

// Holds the connection, reading nothing more, until the component closes it.
void holdUntilClosed(PeerSession& s) {
    for (int waited = 0; waited < 30000; waited += 100) {
        testsock::PollEntry entry{};
        entry.fd = static_cast<decltype(entry.fd)>(s.fd());
        entry.events = POLLIN;
        if (testsock::pollSockets(&entry, 1, 100) <= 0) continue;
        char byte;
        if (testsock::receiveSome(static_cast<testsock::Socket>(s.fd()), &byte, 1) <= 0) break;
    }
    s.closeConnection();
}

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

class Silence : public ::testing::Test {
protected:
    void SetUp() override {
        component = std::make_unique<Component>(seamsLibrary(), &memory, &connection);
    }
    void TearDown() override { component.reset(); }

    TerminalPeer& terminal(const std::string& address) {
        peer = std::make_unique<TerminalPeer>(address);
        component->setAddress(utf16(address));
        return *peer;
    }
    bool call(long method, std::vector<Variant>& params) {
        Variant result;
        EXPECT_TRUE(component->callFunction(method, result, params));
        return result.boolean();
    }
    bool open() {
        std::vector<Variant> params(1);
        return call(kOpen, params);
    }
    bool clearTable() {
        std::vector<Variant> params(1);
        return call(kClearTable, params);
    }
    std::size_t errorLines() const {
        std::size_t count = 0;
        for (const std::string& line : log.lines()) count += line.rfind("ERROR", 0) == 0;
        return count;
    }
    // The failure every silence ends in: code 2, the link closed.
    void expectGivenUp() {
        std::string message;
        EXPECT_EQ(component->lastError(&message), 2);
        EXPECT_EQ(message, "Сетевая ошибка");
        const std::size_t before = peer->requests().size();
        EXPECT_FALSE(clearTable()) << "the link stayed open";
        EXPECT_EQ(peer->requests().size(), before);
    }

    MemoryManager memory;
    Connection connection;
    std::unique_ptr<Component> component;
    std::unique_ptr<TerminalPeer> peer;
    DayLog log;
};

// Silent before the reply, silent within its header, silent within its
// payload: each ends the exchange after the limit with one line that names it.
TEST_F(Silence, ATerminalThatStopsAnsweringIsGivenUpAfterTheLimit) {
    struct Case {
        const char* name;
        std::string sentBeforeSilence;
    };
    const Case cases[] = {
        {"no byte of a reply", ""},
        {"part of a header", std::string("\x40\x00", 2)},
        {"a keep-alive, then nothing", std::string("\x54\x00\x00\x00\x00", 5)},
        {"part of a payload", std::string("\x40\x00\x00\x00\x0a" "abc", 8)},
    };
    int address = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The terminal holds the connection until the component lets go.
        terminal(at(address++)).setScript([&](const Request&, PeerSession& s) {
            s.sendBytes(c.sentBeforeSilence);
            holdUntilClosed(s);
        });
        ASSERT_TRUE(open());
        log.mark();
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(clearTable());
        const long long waited = millisecondsSince(start);
        EXPECT_GE(waited, kLimitMs - 100);
        EXPECT_TRUE(log.count(kNoReplyLine) == 1);
        EXPECT_EQ(errorLines(), 1u) << "one line tells what happened";
        expectGivenUp();
        EXPECT_TRUE(peer->waitForDisconnect());
    }
}

// A working terminal sends keep-alives while it prepares the reply: every
// one starts the wait afresh, over three limits in all.
TEST_F(Silence, KeepAlivesKeepAWorkingTerminalFromBeingCutOff) {
    terminal(at(20)).setScript([](const Request& r, PeerSession& s) {
        for (int i = 0; i < 9; ++i) {
            s.pause(kLimitMs / 3);
            s.sendKeepAlive();
        }
        s.sendFrame(r.command, "<Table/>");
    });
    ASSERT_TRUE(open());
    log.mark();
    const Clock::time_point start = Clock::now();
    std::vector<Variant> params(2);
    EXPECT_TRUE(call(kDownloadTable, params));
    EXPECT_GE(millisecondsSince(start), 3 * kLimitMs);
    EXPECT_EQ(params[1].utf8(), "<Table/>");
    EXPECT_EQ(errorLines(), 0u);
}

// A large reply trickling in a few bytes at a time takes far longer than the
// limit; bytes keep coming, so it is taken whole.
TEST_F(Silence, AReplyThatKeepsArrivingSlowlyIsTakenWhole) {
    std::string document;
    while (document.size() < 3000) document += "<Record BarCode=\"4600000000011\"/>";
    terminal(at(21)).setScript([&](const Request& r, PeerSession& s) {
        const std::string reply = frame(r.command, document);
        for (std::size_t at = 0; at < reply.size(); at += 64) {
            s.sendBytes(reply.substr(at, 64));
            s.pause(kLimitMs / 20);
        }
    });
    ASSERT_TRUE(open());
    log.mark();
    const Clock::time_point start = Clock::now();
    std::vector<Variant> params(2);
    EXPECT_TRUE(call(kDownloadTable, params));
    EXPECT_GT(millisecondsSince(start), kLimitMs);
    EXPECT_EQ(params[1].utf8(), document);
    EXPECT_EQ(errorLines(), 0u);
}

// The terminal's application stops reading: its window stays shut while its
// system still acknowledges. An upload far larger than the connection holds
// stops moving, and is given up after the limit.
TEST_F(Silence, AnUploadIntoATerminalThatStoppedReadingIsGivenUp) {
    std::u16string table;
    while (table.size() < (16u << 20)) table += u"<Record Name=\"Товар\" Quantity=\"1\"/>\n";
    terminal(at(22)).setReadLimit(256 * 1024, false);
    ASSERT_TRUE(open());
    log.mark();
    std::vector<Variant> params{Variant(), Variant::ofText(table.c_str()), Variant::ofText(u"last")};
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(call(kUploadTable, params));
    EXPECT_GE(millisecondsSince(start), kLimitMs - 100);
    EXPECT_GE(peer->intake(), 256u * 1024);
    EXPECT_TRUE(log.count(kNotTakenLine) == 1);
    EXPECT_EQ(errorLines(), 1u);
    std::string message;
    EXPECT_EQ(component->lastError(&message), 2);
    EXPECT_EQ(message, "Сетевая ошибка");
}
