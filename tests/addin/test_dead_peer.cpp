// A terminal that vanishes mid-exchange (battery, Wi-Fi) must end the
// exchange with a network error instead of freezing the host. Runs in a
// network namespace of its own, where the terminal's address can be cut off
// silently; the test build of the library shortens the keepalive figures.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Fixture.h"
#include "Protocol.h"
#include "TerminalPeer.h"

using namespace kvtest;

namespace {

const char kTerminal[] = "127.0.0.5";

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Local delivery moves behind a rule of ours, so that a blackhole rule can
// swallow a terminal's traffic without any reset or error. Once per
// namespace: the rules stay for the suite's other tests.
bool localDeliveryMovable() {
    if (run("ip rule show | grep -q '^100:'")) return true;
    return run("ip rule add prio 100 table local && ip rule del prio 0 table local");
}

// Whether this namespace still has a connection to `hexRemote` (the
// kernel's "0600007F:232C" for 127.0.0.6:9004) in its table.
bool connectionListed(const std::string& hexRemote) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote;
        if (fields >> slot >> local >> remote && remote == hexRemote) return true;
    }
    return false;
}

}  // namespace

TEST(DeadPeer, AVanishedTerminalGivesANetworkErrorWithinTheKeepaliveTime) {
    if (!localDeliveryMovable()) GTEST_SKIP() << "cannot change the routing rules here";
    setenv("KV_TEST_LINK_TIMINGS", "1,1,2,3000", 1);
    Library library(KV_SEAMS_LIBRARY_PATH);
    MemoryManager memory;
    Connection connection;
    Component component(library, &memory, &connection);
    TerminalPeer terminal(kTerminal);
    terminal.setScript([](const Request&, PeerSession&) {
        // Received, and then the terminal is gone: no reply, no reset.
        run(std::string("ip rule add prio 10 to ") + kTerminal + " blackhole");
    });
    component.setAddress(u"127.0.0.5");
    std::vector<Variant> one(1);
    Variant opened = component.callMethod(5, &one);
    ASSERT_TRUE(opened.boolean());

    DayLog log;
    const auto start = std::chrono::steady_clock::now();
    std::vector<Variant> params(2);
    Variant result = component.callMethod(11, &params);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();

    EXPECT_FALSE(result.boolean());
    EXPECT_LT(seconds, 60);
    std::string message;
    EXPECT_EQ(component.lastError(&message), 2);
    EXPECT_EQ(message, "Сетевая ошибка");
    EXPECT_TRUE(
        log.containsRun({"ERROR Read cmd 0 uint8_ts instead of 5, socket last error: -10"}));
}

// The terminal goes (off, asleep, out of Wi-Fi) while the link is idle; the
// system's keep-alive gives the link up and leaves its error for the next
// call. That call fails at its first send, before a byte of the request goes
// out: at once, code 2, with the line for a link that had already ended, not
// the one for a terminal that stopped reading.
TEST(DeadPeer, ALinkThatDiedWhileIdleFailsTheNextCallAtOnceWithItsOwnLine) {
    if (!localDeliveryMovable()) GTEST_SKIP() << "cannot change the routing rules here";
    setenv("KV_TEST_LINK_TIMINGS", "1,1,2,3000", 1);
    Library library(KV_SEAMS_LIBRARY_PATH);
    MemoryManager memory;
    Connection connection;
    Component component(library, &memory, &connection);
    TerminalPeer terminal("127.0.0.6");
    component.setAddress(u"127.0.0.6");
    std::vector<Variant> one(1);
    ASSERT_TRUE(component.callMethod(5, &one).boolean());

    ASSERT_TRUE(run("ip rule add prio 11 to 127.0.0.6 blackhole"));
    // Idle 1 s, then two probes 1 s apart: the system drops the link from
    // its table within a few seconds.
    const auto givenUpBy = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (connectionListed("0600007F:232C") && std::chrono::steady_clock::now() < givenUpBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(connectionListed("0600007F:232C")) << "the system kept the idle link";

    DayLog log;
    const auto start = std::chrono::steady_clock::now();
    std::vector<Variant> clear(1);
    Variant result = component.callMethod(13, &clear);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();

    EXPECT_FALSE(result.boolean());
    EXPECT_LT(tookMs, 1000) << "the link had ended: nothing to wait for";
    std::string message;
    EXPECT_EQ(component.lastError(&message), 2);
    EXPECT_EQ(message, "Сетевая ошибка");
    EXPECT_EQ(log.count(std::string("ERROR ") + protocol::kEndedWhileIdleText), 1u);
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("takes no data"), std::string::npos) << line;
        EXPECT_EQ(line.find("Send header"), std::string::npos) << line;
    }
    EXPECT_TRUE(terminal.requests().empty());
}
