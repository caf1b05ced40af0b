// A terminal that keeps its connection but stops answering, or stops taking
// what is sent to it, is given up once nothing has moved for the silence
// limit, whatever signals the host's thread takes meanwhile; one that only
// sends keep-alive frames, at the ceiling; one that works, however slowly, is
// never cut off. The test build of the library takes the figures from
// KV_TEST_LINK_TIMINGS: a 1500 ms limit here instead of the shipped 300 s. And
// a request too long for the frame's 32-bit length is refused before any byte
// of it goes out: the test build adds KV_TEST_UPLOAD_EXTRA_BYTES to an
// upload's counted length, so no 4 GiB table is needed to show it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#endif

#include "Fixture.h"
#include "TerminalPeer.h"
#include "TestSockets.h"
#include "TestSystem.h"

using namespace kvtest;

namespace {

enum Method : long { kOpen = 5, kUploadTable = 10, kDownloadTable = 11, kClearTable = 13 };

constexpr int kLimitMs = 1500;
const char kTimings[] = "30,10,3,60000,1500";
// Shorter figures for one test, and back to the suite's own at its end.
class Timings {
public:
    explicit Timings(const char* timings) { setEnvironment("KV_TEST_LINK_TIMINGS", timings); }
    ~Timings() { setEnvironment("KV_TEST_LINK_TIMINGS", kTimings); }
    Timings(const Timings&) = delete;
    Timings& operator=(const Timings&) = delete;
};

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

// The CPU time of this whole process so far, in milliseconds.
long long processCpuMs() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 10000;  // 100 ns ticks
#else
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<long long>(t.tv_sec) * 1000 + t.tv_usec / 1000;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
#endif
}

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A document of some 3 KB.
std::string recordsDocument() {
    std::string document;
    while (document.size() < 3000) document += "<Record BarCode=\"4600000000011\"/>";
    return document;
}

// The reply to `request` 64 bytes at a time, limit/20 apart: far longer than
// the limit in all, never silent that long.
void trickleReply(const Request& request, PeerSession& s, const std::string& document) {
    const std::string reply = frame(request.command, document);
    for (std::size_t at = 0; at < reply.size(); at += 64) {
        s.sendBytes(reply.substr(at, 64));
        s.pause(kLimitMs / 20);
    }
}

// A table far larger than a connection holds whose terminal has stopped reading.
std::u16string largeTable() {
    std::u16string table;
    while (table.size() < (16u << 20)) table += u"<Record Name=\"Товар\" Quantity=\"1\"/>\n";
    return table;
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
        {"an error reply's header alone", std::string("\x08\x00\x00\x00\x00", 5)},
        {"an error reply's header and half its code", std::string("\x08\x00\x00\x00\x00\x00\x00", 7)},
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
    const std::string document = recordsDocument();
    terminal(at(21)).setScript(
        [&](const Request& r, PeerSession& s) { trickleReply(r, s, document); });
    ASSERT_TRUE(open());
    log.mark();
    const Clock::time_point start = Clock::now();
    std::vector<Variant> params(2);
    EXPECT_TRUE(call(kDownloadTable, params));
    EXPECT_GT(millisecondsSince(start), kLimitMs);
    EXPECT_EQ(params[1].utf8(), document);
    EXPECT_EQ(errorLines(), 0u);
}

// A terminal that reads slowly but steadily keeps taking bytes: an upload
// each of whose pieces takes longer than the limit to go out is never cut
// off, since something moves all the time. (Windows bounds a blocking send
// as a whole call; the driver sends there a step at a time.) The terminal
// reads its last part fast: what the connection's buffers still hold after
// the last send is its to take before it can answer.
TEST_F(Silence, AnUploadIntoATerminalThatReadsSlowlyButSteadilyGoesOutWhole) {
    const Timings limit("30,10,3,60000,500");
    // Three bytes of UTF-8 a unit, so the pieces are whole megabytes, each of
    // which the terminal takes in about 0.65 s.
    const std::u16string units(3u << 20, u'\u20AC');
    std::string expected;
    for (std::size_t i = 0; i < units.size(); ++i) expected += "\xE2\x82\xAC";
    // Slow for the first 3 MiB of 9: once the last send has returned, what
    // the buffers still hold (Linux gives a send buffer at most 4 MiB) goes
    // fast.
    terminal(at(25)).setReadPace(64 * 1024, 40, 3u << 20);
    ASSERT_TRUE(open());
    log.mark();
    std::vector<Variant> params{Variant(), Variant::ofText(units.c_str()), Variant::ofText(u"last")};
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(call(kUploadTable, params));
    EXPECT_GT(millisecondsSince(start), 3 * 500) << "the terminal took it in slowly";
    ASSERT_EQ(peer->requests().size(), 1u);
    EXPECT_TRUE(peer->requests()[0].payload == expected);
    EXPECT_EQ(errorLines(), 0u);
}

// A terminal's worker hangs while its keep-alive timer still runs: nothing
// but keep-alives comes, and at the ceiling the exchange is given up.
TEST_F(Silence, KeepAlivesAloneAreGivenUpAtTheCeiling) {
    const Timings ceiling("30,10,3,60000,1500,2500");
    constexpr int kCeilingMs = 2500;
    terminal(at(23)).setScript([](const Request&, PeerSession& s) {
        for (int i = 0; i < 100 && s.sendKeepAlive(); ++i) s.pause(kLimitMs / 4);
    });
    ASSERT_TRUE(open());
    log.mark();
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(clearTable());
    const long long waited = millisecondsSince(start);
    EXPECT_GE(waited, kCeilingMs);
    EXPECT_LT(waited, kCeilingMs + kLimitMs) << "given up at the first keep-alive past the ceiling";
    EXPECT_TRUE(log.count("ERROR no reply from the terminal: only keep-alives arrived for 2500 ms; "
                          "the connection is closed") == 1);
    EXPECT_EQ(errorLines(), 1u);
    expectGivenUp();
    EXPECT_TRUE(peer->waitForDisconnect());
}

// The reply itself begins before the ceiling and keeps arriving long after
// it: the ceiling holds only while nothing but keep-alives has come.
TEST_F(Silence, AReplyThatBeganBeforeTheCeilingIsTakenWhole) {
    const Timings ceiling("30,10,3,60000,1500,2500");
    const std::string document = recordsDocument();
    terminal(at(24)).setScript([&](const Request& r, PeerSession& s) {
        for (int i = 0; i < 4; ++i) {
            s.sendKeepAlive();
            s.pause(kLimitMs / 3);
        }
        trickleReply(r, s, document);
    });
    ASSERT_TRUE(open());
    log.mark();
    const Clock::time_point start = Clock::now();
    std::vector<Variant> params(2);
    EXPECT_TRUE(call(kDownloadTable, params));
    EXPECT_GT(millisecondsSince(start), 2500);
    EXPECT_EQ(params[1].utf8(), document);
    EXPECT_EQ(errorLines(), 0u);
}

// The ceiling's two edges. Its hold ends with the reply's own header, even
// one that comes after the ceiling; and it counts from the moment the
// request has gone out, so an upload that took longer than the ceiling,
// then keep-alives for less than it, is served.
TEST_F(Silence, AReplyWhoseHeaderComesAfterTheCeilingIsTaken) {
    const Timings ceiling("30,10,3,60000,1500,2500");
    terminal(at(26)).setScript([](const Request& r, PeerSession& s) {
        for (int i = 0; i < 5; ++i) {
            s.sendKeepAlive();
            if (i < 4) s.pause(500);
        }
        s.pause(900);  // 2900 ms: past the ceiling, within the silence limit
        s.sendFrame(r.command, "<Table/>");
    });
    ASSERT_TRUE(open());
    log.mark();
    const Clock::time_point start = Clock::now();
    std::vector<Variant> params(2);
    EXPECT_TRUE(call(kDownloadTable, params));
    EXPECT_GT(millisecondsSince(start), 2500);
    EXPECT_EQ(params[1].utf8(), "<Table/>");
    EXPECT_EQ(errorLines(), 0u);
}

TEST_F(Silence, KeepAlivesAfterASlowUploadCountFromItsEnd) {
    const Timings ceiling("30,10,3,60000,1500,2500");
    // 9 MiB of UTF-8, the first 5 MiB of which the terminal takes in about
    // 3.2 s; then 2 s of keep-alives before its answer.
    const std::u16string units(3u << 20, u'\u20AC');
    terminal(at(27)).setReadPace(64 * 1024, 40, 5u << 20);
    peer->setScript([](const Request& r, PeerSession& s) {
        for (int i = 0; i < 5; ++i) {
            s.sendKeepAlive();
            s.pause(500);
        }
        s.sendFrame(r.command);
    });
    ASSERT_TRUE(open());
    log.mark();
    std::vector<Variant> params{Variant(), Variant::ofText(units.c_str()), Variant::ofText(u"last")};
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(call(kUploadTable, params));
    EXPECT_GT(millisecondsSince(start), 2500 + 2000) << "the upload itself outlasted the ceiling";
    ASSERT_EQ(peer->requests().size(), 1u);
    EXPECT_EQ(peer->requests()[0].payload.size(), 9u << 20);
    EXPECT_EQ(errorLines(), 0u);
}

// The terminal's application stops reading: its window stays shut while its
// system still acknowledges. An upload far larger than the connection holds
// stops moving. With the silence limit the shorter bound, the driver gives it
// up at that limit. With the link's user timeout the shorter, as in the
// shipped library (60 s against 300 s), Linux 5.11 and later end such a
// connection themselves at the user timeout (their zero-window probes count
// against it); Windows does not, and the silence limit ends it there too.
struct StoppedReadingCase {
    const char* name;
    const char* timings;
    int endsAfterMs;  // at least
    const char* line;
};

void PrintTo(const StoppedReadingCase& c, std::ostream* out) {
    *out << c.name;
}

class UploadIntoATerminalThatStoppedReading
    : public Silence,
      public ::testing::WithParamInterface<StoppedReadingCase> {};

TEST_P(UploadIntoATerminalThatStoppedReading, IsGivenUpWithOneLineThatSaysWhy) {
    const StoppedReadingCase& c = GetParam();
    const Timings timings(c.timings);
    const std::u16string table = largeTable();
    static int address = 30;
    terminal(at(address++)).setReadLimit(256 * 1024, false);
    ASSERT_TRUE(open());
    log.mark();
    std::vector<Variant> params{Variant(), Variant::ofText(table.c_str()), Variant::ofText(u"last")};
    const Clock::time_point start = Clock::now();
    const long long cpuBefore = processCpuMs();
    EXPECT_FALSE(call(kUploadTable, params));
    const long long cpuMs = processCpuMs() - cpuBefore;
    const long long waited = millisecondsSince(start);
    EXPECT_GE(waited, c.endsAfterMs - 100);
    // A stalled send sleeps in the system until room comes or the limit runs
    // out (on Windows, in WSAPoll between steps), never polls in a loop.
    EXPECT_LT(cpuMs, waited / 4) << "CPU time during a send that moved nothing";
    EXPECT_GE(peer->intake(), 256u * 1024);
    EXPECT_TRUE(log.count(c.line) == 1) << "expected: " << c.line;
    EXPECT_EQ(errorLines(), 1u);
    std::string message;
    EXPECT_EQ(component->lastError(&message), 2);
    EXPECT_EQ(message, "Сетевая ошибка");
}

INSTANTIATE_TEST_SUITE_P(
    Silence, UploadIntoATerminalThatStoppedReading,
    ::testing::Values(
        StoppedReadingCase{"SilenceLimitFirst", kTimings, kLimitMs, kNotTakenLine},
        // The shipped order: the user timeout, 1 s here, below the limit.
#ifdef _WIN32
        StoppedReadingCase{"UserTimeoutFirst", "30,10,3,1000,4000", 4000,
                           "ERROR the terminal takes no data: nothing went out for 4 s; the "
                           "connection is closed"}
#else
        StoppedReadingCase{"UserTimeoutFirst", "30,10,3,1000,4000", 1000,
                           "ERROR the terminal takes no data: nothing went out for about 1 s; "
                           "the system ended the connection"}
#endif
        ),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// The host is a large program: timers, profilers and its own children send
// its thread signals. A signal cuts a blocking receive or send short even
// with SA_RESTART when the socket has a limit of its own; each retry must
// wait only for what is left of the limit, or a signal more often than the
// limit would hold the host for good.
std::atomic<int> g_signalsTaken{0};

void takeSignal(int) {
    g_signalsTaken.fetch_add(1);
}

enum class Signals { none, restarting, interrupting };

struct SignalCase {
    const char* name;
    bool sending;
    Signals signals;
};

void PrintTo(const SignalCase& c, std::ostream* out) {
    *out << c.name;
}

class SilenceUnderSignals : public Silence, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SilenceUnderSignals, EndsAtTheLimitWhateverSignalsTheCallingThreadTakes) {
    const SignalCase& c = GetParam();
    static int address = 40;
    terminal(at(address++));
    std::u16string table;
    if (c.sending) {
        table = largeTable();
        peer->setReadLimit(256 * 1024, false);
    } else {
        peer->setScript([](const Request&, PeerSession& s) { holdUntilClosed(s); });
    }
    ASSERT_TRUE(open());
    log.mark();

    struct sigaction previous {};
    if (c.signals != Signals::none) {
        struct sigaction action {};
        action.sa_handler = takeSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = c.signals == Signals::restarting ? SA_RESTART : 0;
        ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
    }
    g_signalsTaken = 0;
    std::atomic<bool> done{false};
    const pthread_t caller = ::pthread_self();
    std::thread sender([&] {
        while (c.signals != Signals::none && !done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs / 3));
            if (!done) ::pthread_kill(caller, SIGUSR2);
        }
    });

    const Clock::time_point start = Clock::now();
    bool outcome = true;
    if (c.sending) {
        std::vector<Variant> params{Variant(), Variant::ofText(table.c_str()),
                                    Variant::ofText(u"last")};
        outcome = call(kUploadTable, params);
    } else {
        outcome = clearTable();
    }
    const long long waited = millisecondsSince(start);
    done = true;
    sender.join();
    if (c.signals != Signals::none) ::sigaction(SIGUSR2, &previous, nullptr);

    EXPECT_FALSE(outcome);
    if (c.signals != Signals::none) {
        EXPECT_GE(g_signalsTaken.load(), 2) << "signals taken";
    }
    EXPECT_GE(waited, kLimitMs - 100);
    // Filling the connection's buffers before the send stalls takes a moment
    // more, under an emulator several. The bounds' exact edges are
    // test_sock_clock's; these only show that the signals here do not hold
    // the call (a count restarted at each would never end).
    EXPECT_LT(waited, kLimitMs + (c.sending ? 8000 : 3000));
    EXPECT_TRUE(log.count(c.sending ? kNotTakenLine : kNoReplyLine) == 1);
    EXPECT_EQ(errorLines(), 1u);
    std::string message;
    EXPECT_EQ(component->lastError(&message), 2);
}

// A working terminal trickles a reply that takes longer than the limit in
// all, while the host's thread takes a signal every third of the limit: the
// count runs from the last byte that came, so it is served whole.
TEST_F(Silence, ATrickledReplyUnderSignalsIsServedWhole) {
    const std::string document = recordsDocument();
    terminal(at(28)).setScript(
        [&](const Request& r, PeerSession& s) { trickleReply(r, s, document); });
    ASSERT_TRUE(open());
    log.mark();
    struct sigaction action {}, previous{};
    action.sa_handler = takeSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
    g_signalsTaken = 0;
    std::atomic<bool> done{false};
    const pthread_t caller = ::pthread_self();
    std::thread sender([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs / 3));
            if (!done) ::pthread_kill(caller, SIGUSR2);
        }
    });
    const Clock::time_point start = Clock::now();
    std::vector<Variant> params(2);
    const bool served = call(kDownloadTable, params);
    const long long waited = millisecondsSince(start);
    done = true;
    sender.join();
    ::sigaction(SIGUSR2, &previous, nullptr);

    EXPECT_TRUE(served);
    EXPECT_GT(waited, kLimitMs);
    EXPECT_GE(g_signalsTaken.load(), 4) << "signals taken";
    EXPECT_EQ(params[1].utf8(), document);
    EXPECT_EQ(errorLines(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Silence, SilenceUnderSignals,
    ::testing::Values(SignalCase{"ReceiveNoSignal", false, Signals::none},
                      SignalCase{"ReceiveRestartingSignal", false, Signals::restarting},
                      SignalCase{"ReceiveInterruptingSignal", false, Signals::interrupting},
                      SignalCase{"SendNoSignal", true, Signals::none},
                      SignalCase{"SendRestartingSignal", true, Signals::restarting},
                      SignalCase{"SendInterruptingSignal", true, Signals::interrupting}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

// The frame's length field has 32 bits: a table whose UTF-8 form is 4 GiB or
// more would be announced as its length modulo 4 GiB (exactly 4 GiB as an
// empty table). It is refused before any byte goes out, as text that cannot
// be converted is: code 7, the connection kept, the packet mark not taken.
class AnnouncedLength : public Silence {
protected:
    void TearDown() override {
        setEnvironment("KV_TEST_UPLOAD_EXTRA_BYTES", "0");
        Silence::TearDown();
    }
    bool upload(const char16_t* table, const char16_t* mark) {
        std::vector<Variant> params{Variant(), Variant::ofText(table), Variant::ofText(mark)};
        return call(kUploadTable, params);
    }
};

TEST_F(AnnouncedLength, ATableOf4GiBOrMoreSendsNothingAndKeepsTheConnection) {
    struct Case {
        std::uint64_t counted;  // "abcd" and the extra bytes the test build adds
        const char* line;
    };
    const Case cases[] = {
        {std::uint64_t{1} << 32,
         "ERROR UploadTable: 4294967296 bytes of UTF-8 cannot be announced in one frame, which "
         "holds at most 4294967295; nothing sent"},
        {(std::uint64_t{1} << 32) + 1,
         "ERROR UploadTable: 4294967297 bytes of UTF-8 cannot be announced in one frame, which "
         "holds at most 4294967295; nothing sent"},
        {(std::uint64_t{1} << 33) + 4,
         "ERROR UploadTable: 8589934596 bytes of UTF-8 cannot be announced in one frame, which "
         "holds at most 4294967295; nothing sent"},
    };
    terminal(at(60));
    ASSERT_TRUE(open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        setEnvironment("KV_TEST_UPLOAD_EXTRA_BYTES", std::to_string(c.counted - 4).c_str());
        log.mark();
        EXPECT_FALSE(upload(u"abcd", u"first"));
        std::string message;
        EXPECT_EQ(component->lastError(&message), 7);
        EXPECT_EQ(message, "Ошибка протокола");
        EXPECT_TRUE(log.count(c.line) == 1);
        EXPECT_EQ(errorLines(), 1u);
    }
    // The same link takes the next packet, which goes out as a table's only
    // packet: the refused ones marked "first" started nothing.
    setEnvironment("KV_TEST_UPLOAD_EXTRA_BYTES", "0");
    EXPECT_TRUE(upload(u"abcd", u"last"));
    EXPECT_EQ(peer->received(), frame(0x13, "abcd")) << "not one byte of the refused tables";
}

// The largest length that fits is announced as it is.
TEST_F(AnnouncedLength, TheLargestLengthAFrameHoldsIsAnnouncedWhole) {
    terminal(at(61)).setReadLimit(9, true);
    ASSERT_TRUE(open());
    setEnvironment("KV_TEST_UPLOAD_EXTRA_BYTES", "4294967291");
    EXPECT_FALSE(upload(u"abcd", u"first")) << "the terminal hangs up after nine bytes";
    EXPECT_EQ(peer->received(), std::string("\x11\xFF\xFF\xFF\xFF" "abcd", 9));
    EXPECT_EQ(component->lastError(), 2);
}
