// SockBase against real loopback peers. Each test has its own 127.0.0.x
// address and an ephemeral port; every listener is up before a client connects.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "SockBase.h"
#include "loopback.h"

using loopback::connectLink;
using loopback::Fd;
using loopback::kNoLimit;
using loopback::Link;
using loopback::openBound;
using loopback::readExactly;
using loopback::text;
using loopback::writeAll;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// --- connect -----------------------------------------------------------------

// A port bound but not listening answers a connection with a reset.
TEST(SockConnect, RefusedConnectionRecordsMinusFiveAndCloses) {
    for (const bool nonBlocking : {false, true}) {
        Fd bound;
        unsigned short port = 0;
        ASSERT_NO_FATAL_FAILURE(openBound("127.0.0.41", -1, bound, port));
        SockBase sock;
        ASSERT_TRUE(sock.create(0, port, "127.0.0.41", nonBlocking, IPPROTO_TCP, 1));
        EXPECT_FALSE(sock.connect_s()) << nonBlocking;
        EXPECT_EQ(sock.errorCode, -5) << nonBlocking;
        EXPECT_EQ(sock.handle, -1);
        EXPECT_FALSE(sock.created.load());
    }
}

TEST(SockConnect, NonBlockingConnectWaitsForTheOutcome) {
    Fd listener;
    unsigned short port = 0;
    ASSERT_NO_FATAL_FAILURE(openBound("127.0.0.42", 4, listener, port));
    SockBase sock;
    ASSERT_TRUE(sock.create(0, port, "127.0.0.42", true, IPPROTO_TCP, 1));
    ASSERT_TRUE(sock.connect_s());
    EXPECT_EQ(sock.errorCode, 0);
    Fd peer(::accept(listener.get(), nullptr, nullptr));
    ASSERT_NE(peer.get(), -1);
    ASSERT_NO_FATAL_FAILURE(writeAll(peer.get(), "hi"));
    ASSERT_TRUE(sock.waitForRecieveData(2000));
    unsigned char buffer[2];
    EXPECT_EQ(sock.recv(buffer, 2, 2000), 2);
    EXPECT_EQ(text(buffer, 2), "hi");
}

// A listener that never accepts stops answering new connections once its
// queue is full, so a further attempt stays in progress.
TEST(SockConnect, AttemptStillInProgressAtTheLimitRecordsMinus25) {
    Fd listener;
    unsigned short port = 0;
    ASSERT_NO_FATAL_FAILURE(openBound("127.0.0.63", 0, listener, port));
    const sockaddr_in address = loopback::addressOf("127.0.0.63", port);
    std::vector<Fd> queued(16);
    bool stuck = false;
    for (Fd& filler : queued) {
        filler.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ASSERT_NE(filler.get(), -1);
        ::connect(filler.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        pollfd entry{filler.get(), POLLOUT, 0};
        if (::poll(&entry, 1, 300) == 0) {
            stuck = true;
            break;
        }
    }
    if (!stuck) GTEST_SKIP() << "this network stack accepts beyond the listen queue";

    SockBase sock;
    ASSERT_TRUE(sock.create(0, port, "127.0.0.63", true, IPPROTO_TCP, 1));
    sock.setSockTimeout(80, 3000, 3000);
    const auto start = Clock::now();
    EXPECT_FALSE(sock.connect_s());
    EXPECT_GE(Clock::now() - start, milliseconds(79));
    EXPECT_EQ(sock.errorCode, -25);
    EXPECT_EQ(sock.handle, -1);
}

// --- bind, listen, accept --------------------------------------------------------

TEST(SockBind, AddressInUseFailsAfterTheBindLimit) {
    Fd holder;
    unsigned short port = 0;
    ASSERT_NO_FATAL_FAILURE(openBound("127.0.0.43", 1, holder, port));
    SockBase sock;
    ASSERT_TRUE(sock.create(0, port, "127.0.0.43", false, IPPROTO_TCP, 1));
    sock.setSockTimeout(3000, 150, 3000);
    const auto start = Clock::now();
    EXPECT_FALSE(sock.bind_s());
    EXPECT_GE(Clock::now() - start, milliseconds(149));
    EXPECT_EQ(sock.errorCode, -6);
    EXPECT_EQ(sock.handle, -1);
}

TEST(SockAccept, NonBlockingListenerTimesOutWithMinusSeven) {
    SockBase server;
    ASSERT_TRUE(server.create(0, 0, "127.0.0.44", true, IPPROTO_TCP, 1));
    ASSERT_TRUE(server.bind_s());
    ASSERT_TRUE(server.listen_s(4));

    SockBase accepted;
    ASSERT_TRUE(accepted.create(0, 1, "127.0.0.44", false, IPPROTO_UDP, 1));
    accepted.setSockTimeout(3000, 3000, 60);
    const auto start = Clock::now();
    EXPECT_FALSE(accepted.accept_s(server.handle));
    EXPECT_GE(Clock::now() - start, milliseconds(59));
    EXPECT_EQ(accepted.errorCode, -7);
    EXPECT_EQ(accepted.handle, -1);
    EXPECT_NE(server.handle, -1);
    EXPECT_EQ(server.errorCode, 0);
}

TEST(SockAccept, NoListeningDescriptorRefusesAndKeepsTheSocket) {
    SockBase sock;
    ASSERT_TRUE(sock.create(0, 1, "127.0.0.45", false, IPPROTO_TCP, 1));
    EXPECT_FALSE(sock.accept_s(-1));
    EXPECT_EQ(sock.errorCode, 0);
    EXPECT_NE(sock.handle, -1);
}

TEST(SockAccept, NotAListenerRecordsMinusSeven) {
    SockBase unbound;
    ASSERT_TRUE(unbound.create(0, 1, "127.0.0.45", false, IPPROTO_TCP, 1));
    SockBase sock;
    EXPECT_FALSE(sock.accept_s(unbound.handle));
    EXPECT_EQ(sock.errorCode, -7);
    EXPECT_EQ(sock.handle, -1);
}

TEST(SockListen, RefusalRecordsMinusEightAndKeepsTheSocket) {
    SockBase sock;
    ASSERT_TRUE(sock.create(0, 1, "127.0.0.46", false, IPPROTO_UDP, 1));
    EXPECT_FALSE(sock.listen_s(1));
    EXPECT_EQ(sock.errorCode, -8);
    EXPECT_NE(sock.handle, -1);
}

TEST(SockServer, RoundTripBetweenTwoWrappers) {
    SockBase server;
    ASSERT_TRUE(server.create(0, 0, "127.0.0.47", false, IPPROTO_TCP, 1));
    ASSERT_TRUE(server.bind_s());
    ASSERT_TRUE(server.listen_s(4));
    EXPECT_TRUE(server.listened());
    ASSERT_TRUE(server.getSockName());
    const unsigned short port = ntohs(server.sockAddr.sin_port);
    ASSERT_NE(port, 0);
    EXPECT_EQ(loopback::dottedOf(server.sockAddr), "127.0.0.47");

    SockBase client;
    ASSERT_TRUE(client.create(0, port, "127.0.0.47", false, IPPROTO_TCP, 1));
    ASSERT_TRUE(client.connect_s());  // completes in the backlog, before the accept

    SockBase session;
    ASSERT_TRUE(session.accept_s(server.handle));
    EXPECT_FALSE(session.created.load());
    EXPECT_TRUE(session.accepted());
    EXPECT_NE(::fcntl(session.handle, F_GETFD) & FD_CLOEXEC, 0);

    // The accepted peer address is the client's local one.
    ASSERT_TRUE(client.getSockName());
    EXPECT_EQ(ntohl(client.sockAddr.sin_addr.s_addr) >> 24, 127u);
    EXPECT_NE(client.sockAddr.sin_port, 0);
    EXPECT_EQ(session.sockAddr.sin_addr.s_addr, client.sockAddr.sin_addr.s_addr);
    EXPECT_EQ(session.sockAddr.sin_port, client.sockAddr.sin_port);

    unsigned char request[] = {0x80, 0, 0, 0, 7, 'D', 'e', 'f', 'a', 'u', 'l', 't'};
    EXPECT_EQ(client.send(request, 5, kNoLimit), 5);
    EXPECT_EQ(client.send(request + 5, 7, kNoLimit), 7);
    unsigned char received[12] = {};
    EXPECT_EQ(session.recv(received, 5, kNoLimit), 5);
    EXPECT_EQ(session.recv(received + 5, 7, kNoLimit), 7);
    EXPECT_EQ(text(received, 12), text(request, 12));

    unsigned char reply[] = "answer";
    EXPECT_EQ(session.send(reply, 6, 1000), 6);
    unsigned char back[6] = {};
    EXPECT_EQ(client.recv(back, 6, 2000), 6);
    EXPECT_EQ(text(back, 6), "answer");

    EXPECT_EQ(client.errorCode, 0);
    EXPECT_EQ(session.errorCode, 0);
    EXPECT_EQ(server.errorCode, 0);
}

// --- recv and recvAny --------------------------------------------------------------

TEST(SockRecv, ZeroLengthOrZeroLimitReceivesNothing) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.48", link));
    ASSERT_NO_FATAL_FAILURE(writeAll(link.peer.get(), "abcd"));
    ASSERT_TRUE(link.client.waitForRecieveData(2000));

    unsigned char buffer[4] = {};
    EXPECT_EQ(link.client.recv(buffer, 0, kNoLimit), 0);
    EXPECT_EQ(link.client.recv(buffer, 4, 0), 0);
    EXPECT_EQ(link.client.errorCode, 0);
    EXPECT_EQ(link.client.recvAny(buffer, 4), 4) << "the data is still waiting";
    EXPECT_EQ(text(buffer, 4), "abcd");
}

TEST(SockRecv, PeerClosingEarlyGivesThePartAndMinus13) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.49", link));
    ASSERT_NO_FATAL_FAILURE(writeAll(link.peer.get(), "xyz"));
    link.peer.reset();

    unsigned char buffer[5] = {};
    EXPECT_EQ(link.client.recv(buffer, 5, kNoLimit), 3);
    EXPECT_EQ(text(buffer, 3), "xyz");
    EXPECT_EQ(link.client.errorCode, -13);
    EXPECT_NE(link.client.handle, -1);

    const auto start = Clock::now();
    EXPECT_EQ(link.client.recv(buffer, 5, kNoLimit), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    EXPECT_EQ(link.client.errorCode, -13);
}

TEST(SockRecv, ReceiveErrorRecordsMinusTenAndCloses) {
    // A non-blocking socket with nothing to read fails its receive at once.
    Fd listener;
    unsigned short port = 0;
    ASSERT_NO_FATAL_FAILURE(openBound("127.0.0.50", 4, listener, port));
    SockBase sock;
    ASSERT_TRUE(sock.create(0, port, "127.0.0.50", true, IPPROTO_TCP, 1));
    ASSERT_TRUE(sock.connect_s());
    unsigned char buffer[4];
    EXPECT_EQ(sock.recv(buffer, 4, kNoLimit), 0);
    EXPECT_EQ(sock.errorCode, -10);
    EXPECT_EQ(sock.handle, -1);
}

TEST(SockRecvAny, ReturnsWhatArrivedThenMinus14WhenThePeerCloses) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.51", link));
    ASSERT_NO_FATAL_FAILURE(writeAll(link.peer.get(), "12345"));
    ASSERT_TRUE(link.client.waitForRecieveData(2000));

    unsigned char buffer[16] = {};
    EXPECT_EQ(link.client.recvAny(buffer, 3), 3);
    EXPECT_EQ(text(buffer, 3), "123");
    EXPECT_EQ(link.client.recvAny(buffer, sizeof buffer), 2);
    EXPECT_EQ(text(buffer, 2), "45");

    link.peer.reset();
    EXPECT_EQ(link.client.recvAny(buffer, sizeof buffer), 0);
    EXPECT_EQ(link.client.errorCode, -14);
    EXPECT_NE(link.client.handle, -1);
}

TEST(SockRecvAny, ReceiveErrorRecordsMinus11AndCloses) {
    Fd listener;
    unsigned short port = 0;
    ASSERT_NO_FATAL_FAILURE(openBound("127.0.0.52", 4, listener, port));
    SockBase sock;
    ASSERT_TRUE(sock.create(0, port, "127.0.0.52", true, IPPROTO_TCP, 1));
    ASSERT_TRUE(sock.connect_s());
    unsigned char buffer[4];
    EXPECT_EQ(sock.recvAny(buffer, 4), -1);
    EXPECT_EQ(sock.errorCode, -11);
    EXPECT_EQ(sock.handle, -1);
}

// --- waits -----------------------------------------------------------------------

TEST(SockWait, ReadWaitTimesOutThenSeesData) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.53", link));
    const auto start = Clock::now();
    EXPECT_FALSE(link.client.waitForRecieveData(50));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(49));
    EXPECT_LT(waited, milliseconds(2000));
    EXPECT_EQ(link.client.errorCode, -21);

    ASSERT_NO_FATAL_FAILURE(writeAll(link.peer.get(), "!"));
    EXPECT_TRUE(link.client.waitForRecieveData(2000));
    EXPECT_TRUE(link.client.waitForRecieveData(0));
    EXPECT_EQ(link.client.errorCode, -21);
    EXPECT_NE(link.client.handle, -1);
}

TEST(SockWait, NegativeLimitReturnsFalseAtOnce) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.54", link));
    const auto start = Clock::now();
    EXPECT_FALSE(link.client.waitForWriteData(-1));
    EXPECT_FALSE(link.client.waitForRecieveData(-5));
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    EXPECT_EQ(link.client.errorCode, 0);
    EXPECT_TRUE(link.client.waitForWriteData(0));
}

// Fills the connection until the platform takes no more bytes.
void fillUntilFull(int fd) {
    std::vector<char> chunk(64 * 1024, 'f');
    for (int i = 0; i < 100000; ++i) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == -1) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
            return;
        }
    }
    FAIL() << "the connection never filled";
}

TEST(SockWait, WriteWaitTimesOutOnAFullConnection) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.55", link));
    ASSERT_NO_FATAL_FAILURE(fillUntilFull(link.client.handle));
    EXPECT_FALSE(link.client.waitForWriteData(30));
    EXPECT_EQ(link.client.errorCode, -20);
    EXPECT_NE(link.client.handle, -1);
}

// --- send ------------------------------------------------------------------------

TEST(SockSend, TimedOutWaitIsRecordedAndTheSendGoesAhead) {
    // Non-blocking, so the send on the full connection fails instead of waiting.
    Fd listener;
    unsigned short port = 0;
    ASSERT_NO_FATAL_FAILURE(openBound("127.0.0.56", 4, listener, port));
    SockBase sock;
    ASSERT_TRUE(sock.create(0, port, "127.0.0.56", true, IPPROTO_TCP, 1));
    ASSERT_TRUE(sock.connect_s());
    Fd peer(::accept(listener.get(), nullptr, nullptr));
    ASSERT_NE(peer.get(), -1);
    ASSERT_NO_FATAL_FAILURE(fillUntilFull(sock.handle));

    unsigned char data[8] = {};
    EXPECT_EQ(sock.send(data, sizeof data, 20), -1);
    EXPECT_EQ(sock.errorCode, -20);
    EXPECT_EQ(sock.handle, -1) << "the failed send closed the socket";
}

TEST(SockSend, WithoutLimitSendsWholeBuffersAndRecordsNothing) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.57", link));
    unsigned char header[] = {0x11, 0, 0, 0, 3};
    unsigned char payload[] = {'a', 'b', 'c'};
    EXPECT_EQ(link.client.send(header, 5, kNoLimit), 5);
    EXPECT_EQ(link.client.send(payload, 3, kNoLimit), 3);
    EXPECT_EQ(link.client.send(nullptr, 0, kNoLimit), 0) << "an empty payload";
    EXPECT_EQ(link.client.errorCode, 0);
    EXPECT_EQ(readExactly(link.peer.get(), 8), std::string("\x11\0\0\0\x03"
                                                           "abc",
                                                           8));
}

// SIGPIPE keeps its default action (ending the process) during this test.
TEST(SockSend, ClosedPeerNeverRaisesSigpipe) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.58", link));
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    link.peer.reset();

    unsigned char data[16] = {};
    int result = 16;
    for (int i = 0; i < 100 && result == 16; ++i) result = link.client.send(data, 16, 1000);
    std::signal(SIGPIPE, previous);

    EXPECT_LT(result, 16);
    if (result == -1) {
        EXPECT_EQ(link.client.errorCode, -12);
        EXPECT_EQ(link.client.handle, -1);
    } else {
        EXPECT_EQ(link.client.errorCode, -15);
    }
}

TEST(SockSend, SendAfterOwnShutdownFailsWithoutSigpipe) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.59", link));
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    ASSERT_EQ(::shutdown(link.client.handle, SHUT_WR), 0);
    unsigned char data[4] = {};
    const int result = link.client.send(data, 4, kNoLimit);
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(link.client.errorCode, -12);
    EXPECT_EQ(link.client.handle, -1);
}

// --- options and names -------------------------------------------------------------

TEST(SockOptions, SetOptionAndItsRefusal) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.60", link));
    int one = 1;
    ASSERT_TRUE(link.client.setSockOpt(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
    int actual = 0;
    socklen_t length = sizeof actual;
    ASSERT_EQ(::getsockopt(link.client.handle, IPPROTO_TCP, TCP_NODELAY, &actual, &length), 0);
    EXPECT_NE(actual, 0);
    EXPECT_EQ(link.client.errorCode, 0);

    EXPECT_FALSE(link.client.setSockOpt(SOL_SOCKET, SO_RCVBUF, &one, 1));
    EXPECT_EQ(link.client.errorCode, -2);
    EXPECT_NE(link.client.handle, -1);
}

TEST(SockOptions, SockNameOfAClosedDescriptorRecordsMinusThree) {
    SockBase sock;
    ASSERT_TRUE(sock.create(0, 1, "127.0.0.61", false, IPPROTO_TCP, 1));
    // A descriptor number that is not open: the platform answers EBADF.
    const int real = sock.handle;
    Fd spare(::dup(real));
    ASSERT_NE(spare.get(), -1);
    const int stale = spare.get();
    spare.reset();
    sock.handle = stale;
    EXPECT_FALSE(sock.getSockName());
    EXPECT_EQ(sock.errorCode, -3);
    sock.handle = real;
}

// --- descriptors above the classic select limit ---------------------------------------

TEST(SockHighDescriptor, WaitsAndReceivesAbove1024) {
    constexpr int kTarget = 1500;
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit raised = original;
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max <= static_cast<rlim_t>(kTarget + 10)) {
        GTEST_SKIP() << "descriptor limit " << raised.rlim_max << " is too low";
    }
    raised.rlim_cur =
        raised.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(kTarget + 100) : raised.rlim_max;
    if (raised.rlim_cur < original.rlim_cur) raised.rlim_cur = original.rlim_cur;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise the limit";

    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink("127.0.0.62", link));
    int target = kTarget;
    while (::fcntl(target, F_GETFD) != -1) ++target;
    ASSERT_EQ(::dup2(link.client.handle, target), target);
    ::close(link.client.handle);
    link.client.handle = target;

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

    link.client.close();
    EXPECT_EQ(::fcntl(target, F_GETFD), -1);
    ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
