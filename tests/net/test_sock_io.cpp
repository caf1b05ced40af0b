// SockBase against real loopback peers. Each test has its own loopback
// address and an ephemeral port; every listener is up before a client
// connects. What only POSIX systems have is in test_net_posix.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FixedText.h"
#include "SockBase.h"
#include "SocketCalls.h"
#include "TestSystem.h"
#include "loopback.h"

using loopback::connectLink;
using loopback::Fd;
using loopback::host;
using loopback::kNoLimit;
using loopback::Link;
using loopback::openBound;
using loopback::readExactly;
using loopback::Socket;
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
        ASSERT_NO_FATAL_FAILURE(openBound(host(41), -1, bound, port));
        SockBase sock;
        ASSERT_TRUE(sock.create(0, port, host(41).c_str(), nonBlocking, IPPROTO_TCP, 1));
        EXPECT_FALSE(sock.connect_s()) << nonBlocking;
        EXPECT_EQ(sock.errorCode, -5) << nonBlocking;
        EXPECT_EQ(sock.handle, -1);
        EXPECT_FALSE(sock.created.load());
    }
}

TEST(SockConnect, NonBlockingConnectWaitsForTheOutcome) {
    Fd listener;
    unsigned short port = 0;
    ASSERT_NO_FATAL_FAILURE(openBound(host(42), 4, listener, port));
    SockBase sock;
    ASSERT_TRUE(sock.create(0, port, host(42).c_str(), true, IPPROTO_TCP, 1));
    ASSERT_TRUE(sock.connect_s());
    EXPECT_EQ(sock.errorCode, 0);
    Fd peer(testsock::acceptFrom(listener.get()));
    ASSERT_NE(peer.get(), testsock::kNone);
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
    ASSERT_NO_FATAL_FAILURE(openBound(host(63), 0, listener, port));
    const sockaddr_in address = loopback::addressOf(host(63), port);
    std::vector<Fd> queued(16);
    bool stuck = false;
    for (Fd& filler : queued) {
        filler.reset(testsock::openTcp());
        ASSERT_NE(filler.get(), testsock::kNone);
        ASSERT_TRUE(testsock::setNonBlocking(filler.get()));
        ::connect(filler.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        testsock::PollEntry entry{};
        entry.fd = filler.get();
        entry.events = POLLOUT;
        if (testsock::pollSockets(&entry, 1, 300) == 0) {
            stuck = true;
            break;
        }
    }
    if (!stuck) GTEST_SKIP() << "this network stack accepts beyond the listen queue";

    SockBase sock;
    ASSERT_TRUE(sock.create(0, port, host(63).c_str(), true, IPPROTO_TCP, 1));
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
    ASSERT_NO_FATAL_FAILURE(openBound(host(43), 1, holder, port));
    SockBase sock;
    ASSERT_TRUE(sock.create(0, port, host(43).c_str(), false, IPPROTO_TCP, 1));
    sock.setSockTimeout(3000, 150, 3000);
    const auto start = Clock::now();
    EXPECT_FALSE(sock.bind_s());
    EXPECT_GE(Clock::now() - start, milliseconds(149));
    EXPECT_EQ(sock.errorCode, -6);
    EXPECT_EQ(sock.handle, -1);
}

TEST(SockAccept, NonBlockingListenerTimesOutWithMinusSeven) {
    SockBase server;
    ASSERT_TRUE(server.create(0, 0, host(44).c_str(), true, IPPROTO_TCP, 1));
    ASSERT_TRUE(server.bind_s());
    ASSERT_TRUE(server.listen_s(4));

    SockBase accepted;
    ASSERT_TRUE(accepted.create(0, 1, host(44).c_str(), false, IPPROTO_UDP, 1));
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
    ASSERT_TRUE(sock.create(0, 1, host(45).c_str(), false, IPPROTO_TCP, 1));
    EXPECT_FALSE(sock.accept_s(-1));
    EXPECT_EQ(sock.errorCode, 0);
    EXPECT_NE(sock.handle, -1);
}

TEST(SockAccept, NotAListenerRecordsMinusSeven) {
    SockBase unbound;
    ASSERT_TRUE(unbound.create(0, 1, host(45).c_str(), false, IPPROTO_TCP, 1));
    SockBase sock;
    EXPECT_FALSE(sock.accept_s(unbound.handle));
    EXPECT_EQ(sock.errorCode, -7);
    EXPECT_EQ(sock.handle, -1);
}

TEST(SockListen, RefusalRecordsMinusEightAndKeepsTheSocket) {
    SockBase sock;
    ASSERT_TRUE(sock.create(0, 1, host(46).c_str(), false, IPPROTO_UDP, 1));
    EXPECT_FALSE(sock.listen_s(1));
    EXPECT_EQ(sock.errorCode, -8);
    EXPECT_NE(sock.handle, -1);
}

TEST(SockServer, RoundTripBetweenTwoWrappers) {
    SockBase server;
    ASSERT_TRUE(server.create(0, 0, host(47).c_str(), false, IPPROTO_TCP, 1));
    ASSERT_TRUE(server.bind_s());
    ASSERT_TRUE(server.listen_s(4));
    EXPECT_TRUE(server.listened());
    ASSERT_TRUE(server.getSockName());
    const unsigned short port = ntohs(server.sockAddr.sin_port);
    ASSERT_NE(port, 0);
    EXPECT_EQ(loopback::dottedOf(server.sockAddr), host(47));

    SockBase client;
    ASSERT_TRUE(client.create(0, port, host(47).c_str(), false, IPPROTO_TCP, 1));
    ASSERT_TRUE(client.connect_s());  // completes in the backlog, before the accept

    SockBase session;
    ASSERT_TRUE(session.accept_s(server.handle));
    EXPECT_FALSE(session.created.load());
    EXPECT_TRUE(session.accepted());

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
    ASSERT_NO_FATAL_FAILURE(connectLink(host(48), link));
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
    ASSERT_NO_FATAL_FAILURE(connectLink(host(49), link));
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
    ASSERT_NO_FATAL_FAILURE(openBound(host(50), 4, listener, port));
    SockBase sock;
    ASSERT_TRUE(sock.create(0, port, host(50).c_str(), true, IPPROTO_TCP, 1));
    ASSERT_TRUE(sock.connect_s());
    unsigned char buffer[4];
    EXPECT_EQ(sock.recv(buffer, 4, kNoLimit), 0);
    EXPECT_EQ(sock.errorCode, -10);
    EXPECT_EQ(sock.handle, -1);
}

TEST(SockRecvAny, ReturnsWhatArrivedThenMinus14WhenThePeerCloses) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink(host(51), link));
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
    ASSERT_NO_FATAL_FAILURE(openBound(host(52), 4, listener, port));
    SockBase sock;
    ASSERT_TRUE(sock.create(0, port, host(52).c_str(), true, IPPROTO_TCP, 1));
    ASSERT_TRUE(sock.connect_s());
    unsigned char buffer[4];
    EXPECT_EQ(sock.recvAny(buffer, 4), -1);
    EXPECT_EQ(sock.errorCode, -11);
    EXPECT_EQ(sock.handle, -1);
}

// --- waits -----------------------------------------------------------------------

TEST(SockWait, ReadWaitTimesOutThenSeesData) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink(host(53), link));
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
    ASSERT_NO_FATAL_FAILURE(connectLink(host(54), link));
    const auto start = Clock::now();
    EXPECT_FALSE(link.client.waitForWriteData(-1));
    EXPECT_FALSE(link.client.waitForRecieveData(-5));
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    EXPECT_EQ(link.client.errorCode, 0);
    EXPECT_TRUE(link.client.waitForWriteData(0));
}

// Fills the connection until the platform takes no more bytes, and keeps it
// so. The receiving side acknowledges what it took with a delay (Linux waits
// up to 40 ms), and each acknowledgement frees room here again: a slow
// runner such as wine would otherwise find room where the test expects none.
// So the filling goes on until the connection has taken nothing for a while:
// two settling pauses in a row (one was not always enough under qemu).
void fillUntilFull(Socket fd) {
    constexpr auto kSettle = std::chrono::milliseconds(60);
    std::vector<char> chunk(64 * 1024, 'f');
    int sends = 0;
    int quietRounds = 0;
    for (int round = 0; round < 30; ++round) {
        long long taken = 0;
        for (;;) {
            ASSERT_LT(++sends, 100000) << "the connection never filled";
            const long long n = testsock::sendWithoutWaiting(fd, chunk.data(), chunk.size());
            if (n == -1) break;
            taken += n;
        }
        ASSERT_TRUE(testsock::wouldBlock());
        quietRounds = round > 0 && taken == 0 ? quietRounds + 1 : 0;
        if (quietRounds == 2) return;
        std::this_thread::sleep_for(kSettle);
    }
    FAIL() << "the connection kept taking bytes";
}

TEST(SockWait, WriteWaitTimesOutOnAFullConnection) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink(host(55), link));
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
    ASSERT_NO_FATAL_FAILURE(openBound(host(56), 4, listener, port));
    SockBase sock;
    ASSERT_TRUE(sock.create(0, port, host(56).c_str(), true, IPPROTO_TCP, 1));
    ASSERT_TRUE(sock.connect_s());
    Fd peer(testsock::acceptFrom(listener.get()));
    ASSERT_NE(peer.get(), testsock::kNone);
    ASSERT_NO_FATAL_FAILURE(fillUntilFull(sock.handle));

    unsigned char data[8] = {};
    EXPECT_EQ(sock.send(data, sizeof data, 20), -1);
    EXPECT_EQ(sock.errorCode, -20);
    EXPECT_EQ(sock.handle, -1) << "the failed send closed the socket";
}

TEST(SockSend, WithoutLimitSendsWholeBuffersAndRecordsNothing) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink(host(57), link));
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

// A non-blocking socket takes what fits at once and no more: the send says how
// much went out and records the rest as short, and the connection stays.
TEST(SockSend, NonBlockingSendCutShortRecordsMinus15) {
    Fd listener;
    unsigned short port = 0;
    ASSERT_NO_FATAL_FAILURE(openBound(host(77), 4, listener, port));
    SockBase sock;
    ASSERT_TRUE(sock.create(0, port, host(77).c_str(), true, IPPROTO_TCP, 1));
    ASSERT_TRUE(sock.connect_s());
    Fd peer(testsock::acceptFrom(listener.get()));
    ASSERT_NE(peer.get(), testsock::kNone);

    // Far more than the connection holds while the peer reads nothing.
    std::string data(32u << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    const int result = sock.send(reinterpret_cast<unsigned char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), 1000);
    ASSERT_GT(result, 0);
    EXPECT_LT(result, static_cast<int>(data.size()));
    EXPECT_EQ(sock.errorCode, -15);
    ASSERT_NE(sock.handle, -1);

    // What the count says went out arrives, and nothing more.
    sock.close();
    const std::string received = readExactly(peer.get(), data.size());
    EXPECT_EQ(received.size(), static_cast<std::size_t>(result));
    EXPECT_TRUE(received == data.substr(0, received.size()));
}

// SIGPIPE keeps its default action (ending the process) during the sends.
// Windows has no such signal: there the sends only have to fail.
TEST(SockSend, ClosedPeerNeverRaisesSigpipe) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink(host(58), link));
    int result = 16;
    {
        const kvtest::BrokenPipeEndsTheProcess brokenPipe;
        link.peer.reset();
        unsigned char data[16] = {};
        for (int i = 0; i < 100 && result == 16; ++i) result = link.client.send(data, 16, 1000);
    }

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
    ASSERT_NO_FATAL_FAILURE(connectLink(host(59), link));
    int result = 0;
    {
        const kvtest::BrokenPipeEndsTheProcess brokenPipe;
        ASSERT_TRUE(testsock::shutDownSending(link.client.handle));
        unsigned char data[4] = {};
        result = link.client.send(data, 4, kNoLimit);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(link.client.errorCode, -12);
    EXPECT_EQ(link.client.handle, -1);
}

// --- the socket's own limit, as the terminal link sets it ---------------------------

// The link's options with a short silence limit: each send or receive waits at
// most that long for any byte to move.
void setSilenceLimit(SockBase& socket, unsigned limitMs) {
    sockcalls::LinkTimings timings;
    timings.silenceLimitMs = limitMs;
    char refused[128] = {};
    FixedText names(refused, sizeof refused);
    sockcalls::setLinkOptions(socket, timings, names);
    // wine refuses TCP_MAXRT, which plays no part here; the link, too, goes
    // on without a refused option and clears what the refusal recorded.
    const std::string refusedNames = refused;
    ASSERT_EQ(refusedNames.find("TIMEO"), std::string::npos) << refusedNames;
    socket.clearError();
}

// A receive that the limit ends returns what came before it, records -21 and
// closes the socket (Windows leaves a timed-out socket undefined).
TEST(SockLimit, AReceiveThatRanOutReturnsWhatCameRecordsMinus21AndCloses) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink(host(65), link));
    ASSERT_NO_FATAL_FAILURE(setSilenceLimit(link.client, 300));
    ASSERT_NO_FATAL_FAILURE(writeAll(link.peer.get(), "abc"));
    unsigned char buffer[5] = {};
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(link.client.recv(buffer, sizeof buffer, kNoLimit), 3);
    EXPECT_GE(Clock::now() - start, milliseconds(250));
    EXPECT_EQ(text(buffer, 3), "abc");
    EXPECT_EQ(link.client.errorCode, -21);
    EXPECT_EQ(link.client.handle, -1);
}

// A send that the limit ends says how much went out, records -20 and closes;
// the peer gets exactly those bytes.
TEST(SockLimit, ASendThatRanOutReturnsWhatWentOutRecordsMinus20AndCloses) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink(host(66), link));
    ASSERT_NO_FATAL_FAILURE(setSilenceLimit(link.client, 300));
    std::string data(32u << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    const int result = link.client.send(reinterpret_cast<unsigned char*>(data.data()),
                                        static_cast<unsigned int>(data.size()), kNoLimit);
    ASSERT_GT(result, 0);
    EXPECT_LT(result, static_cast<int>(data.size()));
    EXPECT_EQ(link.client.errorCode, -20);
    EXPECT_EQ(link.client.handle, -1);
    const std::string received = readExactly(link.peer.get(), data.size());
    EXPECT_EQ(received.size(), static_cast<std::size_t>(result));
    EXPECT_TRUE(received == data.substr(0, received.size()));
}

// --- options and names -------------------------------------------------------------

TEST(SockOptions, SetOptionAndItsRefusal) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(connectLink(host(60), link));
    int one = 1;
    ASSERT_TRUE(link.client.setSockOpt(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
    const int actual = loopback::intOption(link.client.handle, IPPROTO_TCP, TCP_NODELAY);
    EXPECT_NE(actual, 0);
    EXPECT_NE(actual, -1);
    EXPECT_EQ(link.client.errorCode, 0);

    EXPECT_FALSE(link.client.setSockOpt(SOL_SOCKET, SO_RCVBUF, &one, 1));
    EXPECT_EQ(link.client.errorCode, -2);
    EXPECT_NE(link.client.handle, -1);
}

TEST(SockOptions, SockNameOfAClosedDescriptorRecordsMinusThree) {
    SockBase sock;
    ASSERT_TRUE(sock.create(0, 1, host(61).c_str(), false, IPPROTO_TCP, 1));
    // A socket number that is not open: the platform refuses it (EBADF, WSAENOTSOCK).
    const Socket real = sock.handle;
    sock.handle = loopback::staleSocket();
    EXPECT_FALSE(sock.getSockName());
    EXPECT_EQ(sock.errorCode, -3);
    sock.handle = real;
}

}  // namespace
