// The link options set after connecting (no delay, keepalive, user timeout)
// are best effort: one that the system refuses is logged once, and the
// socket's error code goes on naming the cause of a later failed transfer.
// The test build of the library takes the keepalive figures from the
// environment, so that a test can hand it one the system refuses.
#include <cstdlib>
#include <string>

#include "SubstituteHost.h"
#include "TerminalPeer.h"

#include <gtest/gtest.h>

using namespace kvtest;

namespace {

struct OptionsCase {
    const char* name;
    const char* timings;  // idle s, interval s, probes, user timeout ms
    std::size_t optionErrorLines;
};

class LinkOptions : public testing::TestWithParam<OptionsCase> {};

TEST_P(LinkOptions, ARefusedOptionIsLoggedOnceAndDoesNotHideTheRealError) {
    const OptionsCase& c = GetParam();
    setenv("KV_TEST_LINK_TIMINGS", c.timings, 1);
    Library library(KV_SEAMS_LIBRARY_PATH);
    MemoryManager memory;
    Connection connection;
    Component component(library, &memory, &connection);
    TerminalPeer terminal(c.optionErrorLines == 0 ? "127.0.1.43" : "127.0.1.44");
    // The terminal takes the request and hangs up without a reply.
    terminal.setScript([](const Request&, PeerSession& s) { s.closeConnection(); });
    component.setAddress(utf16(terminal.address()));

    DayLog log;
    std::vector<Variant> one(1);
    ASSERT_TRUE(component.callMethod(5, &one).boolean());
    std::size_t optionErrors = 0;
    for (const std::string& line : log.lines()) {
        if (line.rfind("ERROR link options not set: ", 0) == 0) {
            ++optionErrors;
            EXPECT_EQ(line,
                      "ERROR link options not set: TCP_KEEPIDLE; the connection is used "
                      "without them");
        }
    }
    EXPECT_EQ(optionErrors, c.optionErrorLines);

    log.mark();
    std::vector<Variant> clear(1);
    EXPECT_FALSE(component.callMethod(13, &clear).boolean());
    // -13: the peer ended the connection; not -2 from the refused option.
    EXPECT_TRUE(
        log.containsRun({"ERROR Read cmd 0 uint8_ts instead of 5, socket last error: -13"}));
    EXPECT_EQ(component.lastError(), 2);
    unsetenv("KV_TEST_LINK_TIMINGS");
}

INSTANTIATE_TEST_SUITE_P(Link, LinkOptions,
                         testing::Values(OptionsCase{"AllAccepted", "30,10,3,60000", 0},
                                         // An idle time of 0 s is refused (EINVAL).
                                         OptionsCase{"IdleTimeRefused", "0,10,3,60000", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
