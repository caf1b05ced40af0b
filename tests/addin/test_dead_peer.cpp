// A terminal that vanishes mid-exchange (battery, Wi-Fi) must end the
// exchange with a network error instead of freezing the host. Runs in a
// network namespace of its own, where the terminal's address can be cut off
// silently; the test build of the library shortens the keepalive figures.
#include <chrono>
#include <cstdlib>
#include <string>

#include "Fixture.h"
#include "TerminalPeer.h"

using namespace kvtest;

namespace {

const char kTerminal[] = "127.0.0.5";

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

}  // namespace

TEST(DeadPeer, AVanishedTerminalGivesANetworkErrorWithinTheKeepaliveTime) {
    // Local delivery moves behind a rule of ours, so that a blackhole rule can
    // swallow the terminal's traffic without any reset or error.
    if (!run("ip rule add prio 100 table local && ip rule del prio 0 table local")) {
        GTEST_SKIP() << "cannot change the routing rules here";
    }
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
