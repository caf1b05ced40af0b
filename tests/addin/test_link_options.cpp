// The link options set after connecting (no delay, keepalive, user timeout)
// are best effort: one that the system refuses is logged once, and the
// socket's error code goes on naming the cause of a later failed transfer.
// The test build of the library takes the keepalive figures from the
// environment, so that a test can hand it one the system refuses.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The component's connection, found among this process's descriptors by the
// address it is connected to.
int connectionTo(const std::string& address) {
    int found = -1;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    while (dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == ::dirfd(fds)) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == 9004 && text == address) {
            found = fd;
        }
    }
    ::closedir(fds);
    return found;
}

int intOption(int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, option, &value, &length) != 0) return -1;
    return value;
}

// The shipped library's own figures, which every other test overrides: a
// terminal that vanishes must end an exchange within about a minute (30 s
// idle, then 3 probes 10 s apart; unacknowledged data gives up after 60 s),
// one that stays but moves nothing within 300 s, and replies must not wait
// for delayed acknowledgements.
TEST(ShippedLinkOptions, AVanishedTerminalIsNoticedWithinAMinute) {
    Library library;
    MemoryManager memory;
    Connection connection;
    Component component(library, &memory, &connection);
    TerminalPeer terminal("127.0.1.45");
    component.setAddress(utf16(terminal.address()));
    std::vector<Variant> one(1);
    ASSERT_TRUE(component.callMethod(5, &one).boolean());

    const int fd = connectionTo(terminal.address());
    ASSERT_GE(fd, 0) << "no connection to " << terminal.address() << ":9004 in this process";
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
    // A terminal that keeps the connection but stops answering, or stops
    // taking data, is given up after 300 s without a byte moving.
    for (const int limit : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        timeval value{};
        socklen_t length = sizeof value;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, limit, &value, &length), 0);
        EXPECT_EQ(value.tv_sec, 300);
        EXPECT_EQ(value.tv_usec, 0);
    }
    const int keepaliveSeconds = intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE) +
                                 intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL) *
                                     intOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
    EXPECT_LE(keepaliveSeconds, 65);
    component.callMethod(6, &one);
}

INSTANTIATE_TEST_SUITE_P(Link, LinkOptions,
                         testing::Values(OptionsCase{"AllAccepted", "30,10,3,60000", 0},
                                         // An idle time of 0 s is refused (EINVAL).
                                         OptionsCase{"IdleTimeRefused", "0,10,3,60000", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
