// What only POSIX systems have: descriptors closed on exec, numbers above
// select's limit, and the project's own tick count on the monotonic clock.
// Windows cannot show a socket handle's inheritance under wine, and its
// handles and tick count are the system's own.

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "SockBase.h"
#include "loopback.h"

using loopback::connectLink;
using loopback::host;
using loopback::Link;
using loopback::readExactly;
using loopback::text;
using loopback::writeAll;

namespace {

TEST(SockCreate, DescriptorIsClosedOnExec) {
    SockBase sock;
    ASSERT_TRUE(sock.create(0, 1, "127.0.0.1", false, IPPROTO_UDP, 1));
    const int flags = ::fcntl(sock.handle, F_GETFD);
    ASSERT_NE(flags, -1);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

TEST(SockServer, AcceptedDescriptorIsClosedOnExec) {
    SockBase server;
    ASSERT_TRUE(server.create(0, 0, host(76).c_str(), false, IPPROTO_TCP, 1));
    ASSERT_TRUE(server.bind_s());
    ASSERT_TRUE(server.listen_s(4));
    ASSERT_TRUE(server.getSockName());
    SockBase client;
    ASSERT_TRUE(client.create(0, ntohs(server.sockAddr.sin_port), host(76).c_str(), false,
                              IPPROTO_TCP, 1));
    ASSERT_TRUE(client.connect_s());
    SockBase session;
    ASSERT_TRUE(session.accept_s(server.handle));
    EXPECT_NE(::fcntl(session.handle, F_GETFD) & FD_CLOEXEC, 0);
}

// --- descriptors above the classic select limit ---------------------------------------

TEST(SockHighDescriptor, WaitsAndReceivesAbove1024) {
    // 1500 lies above 1024, the size of a classic select set, so a wait on this descriptor cannot
    // rely on one. The hard limit must exceed 1510, or the test is skipped.
    constexpr int kTarget = 1500;
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit raised = original;
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max <= static_cast<rlim_t>(kTarget + 10)) {
        GTEST_SKIP() << "descriptor limit " << raised.rlim_max << " is too low";
    }
    // With no hard ceiling the soft limit becomes 1600, otherwise the hard maximum, and the next
    // line keeps it from ever dropping below its old value.
    raised.rlim_cur =
        raised.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(kTarget + 100) : raised.rlim_max;
    if (raised.rlim_cur < original.rlim_cur) raised.rlim_cur = original.rlim_cur;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise the limit";

    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink(host(62), link));
    // Searches upward for a free number, since fcntl answers -1 on one that is not open. dup2
    // copies the connected socket there and the old number is closed, so the wrapper holds only
    // the high one.
    int target = kTarget;
    while (::fcntl(target, F_GETFD) != -1) ++target;
    ASSERT_EQ(::dup2(link.client.handle, target), target);
    ::close(link.client.handle);
    link.client.handle = target;

    // The peer has sent nothing yet, so the 20 ms wait ends without data and records -21.
    EXPECT_FALSE(link.client.waitForRecieveData(20));
    EXPECT_EQ(link.client.errorCode, -21);
    ASSERT_NO_FATAL_FAILURE(writeAll(link.peer.get(), "high"));
    EXPECT_TRUE(link.client.waitForRecieveData(2000));
    EXPECT_TRUE(link.client.waitForWriteData(2000));
    unsigned char buffer[4] = {};
    EXPECT_EQ(link.client.recv(buffer, 4, 2000), 4);
    EXPECT_EQ(text(buffer, 4), "high");
    unsigned char reply[] = {'o', 'k'};
    EXPECT_EQ(link.client.send(reply, 2, 1000), 2);
    EXPECT_EQ(readExactly(link.peer.get(), 2), "ok");

    // close must release the high number itself; the original limit is restored afterwards.
    link.client.close();
    EXPECT_EQ(::fcntl(target, F_GETFD), -1);
    ::setrlimit(RLIMIT_NOFILE, &original);
}

TEST(TickCount, FollowsTheMonotonicClockInMilliseconds) {
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &now), 0);
    // Whole milliseconds kept in 32 bits and wrapping the same way a tick count does: 5 s and
    // 250,000,000 ns give 5250.
    const std::uint32_t expected = static_cast<std::uint32_t>(now.tv_sec) * 1000u +
                                   static_cast<std::uint32_t>(now.tv_nsec / 1000000);
    // The tick is read after expected, so the unsigned difference is small; a tick behind the
    // clock would wrap to a value near 2^32 and fail.
    EXPECT_LT(static_cast<std::uint32_t>(GetTickCount() - expected), 1000u);
}

}  // namespace
