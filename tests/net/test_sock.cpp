// SockBase without a peer: the interface layout, host text reading, error
// recording, socket creation and the host-name queries.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "SockBase.h"
#include "loopback.h"

using loopback::dottedOf;
using loopback::Socket;

namespace {

// Itanium C++ ABI: a pointer to a virtual member holds 1 + its byte offset in
// the virtual table. The virtual destructor takes slots 0 and 1 (complete and
// deleting), so the listed operation number k lands in slot k.
template <typename Member>
long vtableSlot(Member member) {
    // An Itanium member function pointer is two words: the function address, or 1 plus the table
    // offset for a virtual one, and then the this adjustment.
    static_assert(sizeof(Member) == 2 * sizeof(std::uintptr_t), "Itanium member pointer");
    std::uintptr_t words[2];
    std::memcpy(words, &member, sizeof words);
    // An even first word is a plain function address, so the member is not virtual and gets -1.
    if ((words[0] & 1u) == 0) return -1;
    // Worked example on a 64-bit build: slot 3 is byte offset 24, stored as 25, and (25 - 1) / 8
    // gives 3.
    return static_cast<long>((words[0] - 1) / sizeof(void*));
}

// The list must follow the order of the virtual table, so each entry's index plus 2 is its
// expected slot.
TEST(SockInterface, OperationsOccupyTheirSlotsInOrder) {
    const std::vector<std::pair<const char*, long>> slots = {
        {"create", vtableSlot(&ISock::create)},
        {"setSockTimeout", vtableSlot(&ISock::setSockTimeout)},
        {"connect_s", vtableSlot(&ISock::connect_s)},
        {"bind_s", vtableSlot(&ISock::bind_s)},
        {"accept_s", vtableSlot(&ISock::accept_s)},
        {"listen_s", vtableSlot(&ISock::listen_s)},
        {"close", vtableSlot(&ISock::close)},
        {"recv", vtableSlot(&ISock::recv)},
        {"recvAny", vtableSlot(&ISock::recvAny)},
        {"send", vtableSlot(&ISock::send)},
        {"waitForWriteData", vtableSlot(&ISock::waitForWriteData)},
        {"waitForRecieveData", vtableSlot(&ISock::waitForRecieveData)},
        {"setSockOpt", vtableSlot(&ISock::setSockOpt)},
        {"getSockName", vtableSlot(&ISock::getSockName)},
        {"getHostName", vtableSlot(&ISock::getHostName)},
        {"getHostInformation", vtableSlot(&ISock::getHostInformation)},
        {"getDomainName", vtableSlot(&ISock::getDomainName)},
        {"isAlive", vtableSlot(&ISock::isAlive)},
        {"bonnected", vtableSlot(&ISock::bonnected)},
        {"binded", vtableSlot(&ISock::binded)},
        {"listened", vtableSlot(&ISock::listened)},
        {"accepted", vtableSlot(&ISock::accepted)},
        {"clearError", vtableSlot(&ISock::clearError)},
        {"getError", vtableSlot(&ISock::getError)},
        {"getWSAError", vtableSlot(&ISock::getWSAError)},
        {"setError", vtableSlot(&ISock::setError)},
        {"init", vtableSlot(&ISock::init)},
        {"deinit", vtableSlot(&ISock::deinit)},
    };
    for (std::size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(slots[i].second, static_cast<long>(i + 2)) << slots[i].first;
    }
}

// Timeouts start at 3000 each; init and deinit succeed even with no socket.
TEST(SockInterface, NewObjectHoldsTheStartingValues) {
    SockBase sock;
    EXPECT_EQ(sock.handle, -1);
    EXPECT_EQ(sock.errorCode, 0);
    EXPECT_EQ(sock.wsaErrorCode, 0);
    EXPECT_FALSE(sock.created.load());
    EXPECT_EQ(sock.hostNameBuffer, nullptr);
    EXPECT_EQ(sock.domainNameBuffer, nullptr);
    EXPECT_EQ(sock.connectTimeout, 3000u);
    EXPECT_EQ(sock.bindTimeout, 3000u);
    EXPECT_EQ(sock.acceptTimeout, 3000u);
    EXPECT_TRUE(sock.init());
    EXPECT_TRUE(sock.deinit());

    // The argument order is connect, bind, accept.
    sock.setSockTimeout(1, 2, 3);
    EXPECT_EQ(sock.connectTimeout, 1u);
    EXPECT_EQ(sock.bindTimeout, 2u);
    EXPECT_EQ(sock.acceptTimeout, 3u);
}

// --- host text ---------------------------------------------------------------

struct DottedCase {
    const char* text;
    bool dotted;           // read without the resolver
    const char* expected;  // the address when dotted
};

// Per this table, the dotted reading takes one to three decimal digits per part with leading
// zeros, ignores anything after a fourth part, counts an empty or non-numeric part as 0 once three
// dots are present, and refuses a first part of 0, a part above 255, a minus sign, or four-digit
// parts. Null and empty text both give 0.0.0.0.
const DottedCase kDottedCases[] = {
    {"192.168.1.10", true, "192.168.1.10"},
    {"", true, "0.0.0.0"},
    {nullptr, true, "0.0.0.0"},
    {"001.2.3.4", true, "1.2.3.4"},
    {"1.2.3.4.5", true, "1.2.3.4"},
    {"1.2.3.", true, "1.2.3.0"},
    {"1.x.y.z", true, "1.0.0.0"},
    {"255.255.255.255", true, "255.255.255.255"},
    {"1.2.3.4junk", true, "1.2.3.4"},
    {" 9.8.7.6", true, "9.8.7.6"},
    {"0.1.2.3", false, nullptr},
    {"300.1.1.1", false, nullptr},
    {"0001.2.3.4", false, nullptr},
    {"1.2", false, nullptr},
    {"1.2.3", false, nullptr},
    {"1.256.3.4", false, nullptr},
    {"1.2.3.256", false, nullptr},
    {"1.2.-3.4", false, nullptr},
    {"-1.2.3.4", false, nullptr},
    {"1.2345.3.4", false, nullptr},
    {"localhost", false, nullptr},
    {"99999999999999999999999.1.1.1", false, nullptr},
};

TEST(SockAddress, DottedTextIsReadWithoutTheResolver) {
    for (const DottedCase& c : kDottedCases) {
        const std::string label = c.text ? c.text : "(null)";
        // A nonzero starting value, so the empty and null cases prove the output really is written
        // with 0.
        std::uint32_t address = 0xDEADBEEF;
        ASSERT_EQ(readDottedAddress(c.text, &address), c.dotted) << label;
        if (!c.dotted) continue;
        in_addr expected{};
        // inet_pton gives s_addr in network byte order, the order the output is compared in.
        ASSERT_EQ(::inet_pton(AF_INET, c.expected, &expected), 1);
        EXPECT_EQ(address, expected.s_addr) << label;
    }
}

TEST(SockAddress, NullOutputIsRefused) {
    EXPECT_FALSE(readDottedAddress("1.2.3.4", nullptr));
}

// The resolver alone reads leading zeros as octal ("010" is 8) and takes no
// text with anything after the address; the dotted reading goes first.
TEST(SockAddress, ResolveHostReadsDottedTextFirstThenAsksTheResolver) {
    const struct {
        const char* text;
        const char* expected;  // nullptr: no address
    } cases[] = {
        {"192.168.001.010", "192.168.1.10"},
        {"10.0.0.5 ", "10.0.0.5"},
        {"10.0.0.5:9004", "10.0.0.5"},
        {"", "0.0.0.0"},
        {"localhost", "127.0.0.1"},
        {"0.1.2.3", "0.1.2.3"},
        {"300.1.1.1", nullptr},
    };
    for (const auto& c : cases) {
        std::uint32_t address = 0xDEADBEEF;
        const bool found = resolveHost(c.text, &address);
        ASSERT_EQ(found, c.expected != nullptr) << c.text;
        if (!found) continue;
        in_addr expected{};
        ASSERT_EQ(::inet_pton(AF_INET, c.expected, &expected), 1);
        EXPECT_EQ(address, expected.s_addr) << c.text;
    }
    // A null output is refused even for a name the resolver knows.
    EXPECT_FALSE(resolveHost("localhost", nullptr));
}

// Every case the dotted reading accepts must land in sockAddr unchanged through create.
TEST(SockAddress, CreateFillsTheAddressFromDottedText) {
    for (const DottedCase& c : kDottedCases) {
        if (!c.dotted) continue;
        const std::string label = c.text ? c.text : "(null)";
        SockBase sock;
        ASSERT_TRUE(sock.create(0, 9004, c.text, false, IPPROTO_TCP, 1)) << label;
        EXPECT_EQ(sock.sockAddr.sin_family, AF_INET);
        EXPECT_EQ(ntohs(sock.sockAddr.sin_port), 9004);
        EXPECT_EQ(dottedOf(sock.sockAddr), c.expected) << label;
        EXPECT_EQ(sock.errorCode, 0);
    }
}

TEST(SockAddress, ResolverFindsLocalhost) {
    SockBase sock;
    ASSERT_TRUE(sock.create(0, 80, "localhost", false, IPPROTO_TCP, 1));
    EXPECT_EQ(dottedOf(sock.sockAddr), "127.0.0.1");
    EXPECT_EQ(ntohs(sock.sockAddr.sin_port), 80);
}

// "300.1.1.1" is digits and dots only, which the C library's resolver turns
// down by itself: nothing is asked of any name server.
TEST(SockAddress, UnresolvableTextRecordsMinusOneAfterClosing) {
    // The first create opens a socket; the failing create must close it before recording -1.
    SockBase sock;
    ASSERT_TRUE(sock.create(0, 1, "127.0.0.1", false, IPPROTO_TCP, 1));
    ASSERT_NE(sock.handle, -1);
    EXPECT_FALSE(sock.create(0, 1, "300.1.1.1", false, IPPROTO_TCP, 1));
    EXPECT_EQ(sock.errorCode, -1);
    EXPECT_EQ(sock.handle, -1);
    EXPECT_FALSE(sock.created.load());
}

// Each round opens a socket and records -9 first, so the checks show createInternal closes the old
// socket, clears the code, leaves the protocol unchanged, fills the address and opens nothing.
TEST(SockAddress, CreateInternalGivesTheSocketTypeAndOpensNothing) {
    const std::pair<int, int> cases[] = {
        {IPPROTO_UDP, SOCK_DGRAM}, {IPPROTO_TCP, SOCK_STREAM}, {0, SOCK_STREAM}};
    for (const auto& [protocol, type] : cases) {
        SockBase sock;
        ASSERT_TRUE(sock.create(0, 1, "127.0.0.1", false, IPPROTO_TCP, 1));
        sock.setError(-9);
        int protocolIn = protocol;
        int socketType = -1;
        EXPECT_TRUE(sock.createInternal(0, 4321, "10.1.2.3", &protocolIn, &socketType));
        EXPECT_EQ(socketType, type) << protocol;
        EXPECT_EQ(protocolIn, protocol);
        EXPECT_EQ(sock.handle, -1) << "the earlier socket is closed, no new one opened";
        EXPECT_EQ(sock.errorCode, 0);
        EXPECT_EQ(dottedOf(sock.sockAddr), "10.1.2.3");
        EXPECT_EQ(ntohs(sock.sockAddr.sin_port), 4321);
    }

    SockBase sock;
    int protocolIn = IPPROTO_TCP;
    int socketType = -1;
    // On failure the type output stays untouched at -1.
    EXPECT_FALSE(sock.createInternal(0, 1, "300.1.1.1", &protocolIn, &socketType));
    EXPECT_EQ(sock.errorCode, -1);
    EXPECT_EQ(socketType, -1);
}

// --- error recording -----------------------------------------------------------

TEST(SockError, FirstFailureStaysUntilCleared) {
    // With no socket, send records -18; the later recv and recvAny fail too, but the first code
    // stays.
    SockBase sock;
    unsigned char byte = 0;
    EXPECT_EQ(sock.send(&byte, 1, 100), -1);
    EXPECT_EQ(sock.getError(), -18);
    EXPECT_EQ(sock.recv(&byte, 1, 100), -1);
    EXPECT_EQ(sock.recvAny(&byte, 1), -1);
    EXPECT_EQ(sock.getError(), -18);

    sock.clearError();
    EXPECT_EQ(sock.getError(), 0);
    // Once cleared, the next failure records its own code, -16 for recv.
    EXPECT_EQ(sock.recv(&byte, 1, 100), -1);
    EXPECT_EQ(sock.getError(), -16);
}

TEST(SockError, SetErrorKeepsTheFirstCodeAndZeroClearsBoth) {
    SockBase sock;
    sock.setError(-5);
    sock.setError(-7);
    EXPECT_EQ(sock.getError(), -5);

    // Set by hand so the test can show setError(0) resets it along with errorCode.
    sock.wsaErrorCode = 10054;  // only clearing ever writes it; show that both go
    sock.setError(0);
    EXPECT_EQ(sock.errorCode, 0);
    EXPECT_EQ(sock.getWSAError(), 0);

    sock.setError(-7);
    EXPECT_EQ(sock.getError(), -7);
}

// Neither a close nor a refused connect touches the recorded -5; only create resets it to 0, and a
// later successful option call keeps 0.
TEST(SockError, OnlyCreateClearsNotALaterSuccessOrClose) {
    SockBase sock;
    sock.setError(-5);
    ASSERT_TRUE(sock.close());
    EXPECT_EQ(sock.errorCode, -5);
    EXPECT_FALSE(sock.connect_s());
    EXPECT_EQ(sock.errorCode, -5);

    ASSERT_TRUE(sock.create(0, 1, "127.0.0.1", false, IPPROTO_TCP, 1));
    EXPECT_EQ(sock.errorCode, 0);
    int reuse = 1;
    ASSERT_TRUE(sock.setSockOpt(SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse));
    EXPECT_EQ(sock.errorCode, 0);
}

// --- no socket -------------------------------------------------------------------

TEST(SockNoSocket, TransfersFailWithTheirOwnCodes) {
    // pauses marks the calls expected to take at least 1 ms before failing; send is not timed.
    struct Case {
        const char* name;
        int (*call)(SockBase&, unsigned char*);
        int code;
        bool pauses;
    };
    const Case cases[] = {
        {"recv", [](SockBase& s, unsigned char* b) { return s.recv(b, 4, 1000); }, -16, true},
        {"recvAny", [](SockBase& s, unsigned char* b) { return s.recvAny(b, 4); }, -17, true},
        {"send", [](SockBase& s, unsigned char* b) { return s.send(b, 4, 1000); }, -18, false},
    };
    for (const Case& c : cases) {
        SockBase sock;
        unsigned char buffer[4] = {1, 2, 3, 4};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(sock, buffer), -1) << c.name;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(sock.errorCode, c.code) << c.name;
        if (c.pauses) {
            EXPECT_GE(elapsed, std::chrono::milliseconds(1)) << c.name;
        }
        EXPECT_EQ(sock.handle, -1);
    }
}

// close with no socket still answers true, as often as it is called.
TEST(SockNoSocket, CloseIsIdempotentAndLeavesTheCodeAlone) {
    SockBase sock;
    sock.setError(-13);
    EXPECT_TRUE(sock.close());
    EXPECT_TRUE(sock.close());
    EXPECT_EQ(sock.handle, -1);
    EXPECT_EQ(sock.errorCode, -13);

    ASSERT_TRUE(sock.create(0, 1, "127.0.0.1", false, IPPROTO_TCP, 1));
    const Socket fd = sock.handle;
    EXPECT_TRUE(sock.close());
    EXPECT_EQ(sock.handle, -1);
    EXPECT_FALSE(sock.created.load());
    // isOpen asks the system about the old number, not the object.
    EXPECT_FALSE(testsock::isOpen(fd)) << "socket really closed";
    EXPECT_TRUE(sock.close());
}

// Without a socket these refuse and errorCode stays 0. getHostName with a null buffer is refused
// the same way.
TEST(SockNoSocket, OtherOperationsRefuseWithoutACode) {
    SockBase sock;
    int one = 1;
    EXPECT_FALSE(sock.connect_s());
    EXPECT_FALSE(sock.bind_s());
    EXPECT_FALSE(sock.listen_s(1));
    EXPECT_FALSE(sock.accept_s(-1));
    EXPECT_FALSE(sock.getSockName());
    EXPECT_FALSE(sock.setSockOpt(SOL_SOCKET, SO_REUSEADDR, &one, sizeof one));
    EXPECT_FALSE(sock.waitForRecieveData(10));
    EXPECT_FALSE(sock.waitForWriteData(10));
    EXPECT_FALSE(sock.getHostName(nullptr, 10));
    EXPECT_EQ(sock.errorCode, 0);
}

// The -1 from the failed create survives the refused connect and bind.
TEST(SockNoSocket, ConnectAfterAFailedCreateKeepsItsCode) {
    SockBase sock;
    ASSERT_FALSE(sock.create(0, 1, "300.1.1.1", false, IPPROTO_TCP, 1));
    EXPECT_FALSE(sock.connect_s());
    EXPECT_FALSE(sock.bind_s());
    EXPECT_EQ(sock.errorCode, -1);
}

// All five queries follow only whether a socket is open: just after create, with nothing
// connected, bound or listening, they all answer true.
TEST(SockState, QueriesReportWhetherASocketIsOpen) {
    SockBase sock;
    ISock& api = sock;
    auto all = [&api] {
        return std::vector<bool>{api.isAlive(), api.bonnected(), api.binded(), api.listened(),
                                 api.accepted()};
    };
    EXPECT_EQ(all(), std::vector<bool>(5, false));
    ASSERT_TRUE(sock.create(0, 1, "127.0.0.1", false, IPPROTO_TCP, 1));
    EXPECT_EQ(all(), std::vector<bool>(5, true));
    sock.close();
    EXPECT_EQ(all(), std::vector<bool>(5, false));
}

// --- create ----------------------------------------------------------------------

TEST(SockCreate, ProtocolChoosesTheSocketType) {
    const std::pair<int, int> cases[] = {
        {IPPROTO_UDP, SOCK_DGRAM}, {IPPROTO_TCP, SOCK_STREAM}, {0, SOCK_STREAM}};
    for (const auto& [protocol, type] : cases) {
        SockBase sock;
        ASSERT_TRUE(sock.create(0, 1, "127.0.0.1", false, protocol, 1)) << protocol;
        EXPECT_EQ(loopback::intOption(sock.handle, SOL_SOCKET, SO_TYPE), type) << protocol;
        EXPECT_TRUE(sock.created.load());
    }
}

// IPPROTO_ICMPV6 is none of UDP, TCP or 0, so create records -4 and leaves no socket.
TEST(SockCreate, UnknownProtocolRecordsMinusFour) {
    SockBase sock;
    EXPECT_FALSE(sock.create(0, 1, "127.0.0.1", false, IPPROTO_ICMPV6, 1));
    EXPECT_EQ(sock.errorCode, -4);
    EXPECT_EQ(sock.handle, -1);
    EXPECT_FALSE(sock.created.load());
}

// Connected, so that Windows, which cannot report a socket's mode, shows it
// by how a receive with nothing to read behaves.
TEST(SockCreate, NonBlockingOnlyWhenAsked) {
    // A fresh listener each round, so each mode connects to its own peer.
    for (const bool nonBlocking : {false, true}) {
        loopback::Fd listener;
        unsigned short port = 0;
        ASSERT_NO_FATAL_FAILURE(loopback::openBound(loopback::host(64), 4, listener, port));
        SockBase sock;
        ASSERT_TRUE(sock.create(0, port, loopback::host(64).c_str(), nonBlocking, IPPROTO_TCP, 1));
        ASSERT_TRUE(sock.connect_s());
        EXPECT_EQ(testsock::isNonBlocking(sock.handle), nonBlocking);
    }
}

// Recreating must drop the earlier socket and the recorded -12.
TEST(SockCreate, CreateAgainClosesTheEarlierSocketAndClearsCodes) {
    SockBase sock;
    ASSERT_TRUE(sock.create(0, 1, "127.0.0.1", false, IPPROTO_TCP, 1));
    const Socket first = sock.handle;
    sock.setError(-12);
    ASSERT_TRUE(sock.create(0, 1, "127.0.0.1", false, IPPROTO_TCP, 1));
    EXPECT_EQ(sock.errorCode, 0);
    // The new socket may reuse the number; if it does not, the old one is gone.
    if (sock.handle != first) {
        EXPECT_FALSE(testsock::isOpen(first));
    }
}

// Leaving the scope runs the destructor, which must close the number.
TEST(SockCreate, DestructorClosesTheDescriptor) {
    Socket fd = testsock::kNone;
    {
        SockBase sock;
        ASSERT_TRUE(sock.create(0, 1, "127.0.0.1", false, IPPROTO_TCP, 1));
        fd = sock.handle;
        ASSERT_TRUE(testsock::isOpen(fd));
    }
    EXPECT_FALSE(testsock::isOpen(fd));
}

// --- overrides are honoured ------------------------------------------------------

class RecordingSock : public SockBase {
public:
    std::vector<int> codes;
    std::vector<int> writeWaits;
    void setError(int code) override {
        codes.push_back(code);
        SockBase::setError(code);
    }
    bool waitForWriteData(int timeoutMs) override {
        writeWaits.push_back(timeoutMs);
        return SockBase::waitForWriteData(timeoutMs);
    }
};

TEST(SockVirtual, OperationsReachEachOtherThroughOverrides) {
    RecordingSock sock;
    ASSERT_TRUE(sock.create(0, 1, "127.0.0.1", false, IPPROTO_UDP, 1));
    EXPECT_EQ(sock.codes, std::vector<int>{0}) << "create clears through setError";
    sock.clearError();
    EXPECT_EQ(sock.codes, (std::vector<int>{0, 0}));

    // An unconnected datagram socket: the send fails, but the wait runs first
    // with the limit read as a signed number.
    unsigned char byte = 7;
    // kNoLimit read as a signed int is -1, the value recorded for the wait. The single entry means
    // the later send with 5 ms reaches no overridden wait.
    sock.send(&byte, 1, loopback::kNoLimit);
    sock.send(&byte, 1, 5);
    EXPECT_EQ(sock.writeWaits, (std::vector<int>{-1}));
}

// --- host names ------------------------------------------------------------------

TEST(SockHostName, CopiesTheSystemHostName) {
    testsock::start();
    char expected[256] = {};
    ASSERT_EQ(::gethostname(expected, sizeof expected), 0);
    SockBase sock;
    char buffer[256] = {};
    ASSERT_TRUE(sock.getHostName(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, expected);
    EXPECT_EQ(sock.errorCode, 0);
}

// A size of 0 and a negative size both record -9.
TEST(SockHostName, TooSmallBufferRecordsMinusNine) {
    SockBase sock;
    char buffer[1] = {};
    EXPECT_FALSE(sock.getHostName(buffer, 0));
    EXPECT_EQ(sock.errorCode, -9);
    SockBase negative;
    EXPECT_FALSE(negative.getHostName(buffer, -5));
    EXPECT_EQ(negative.errorCode, -9);
}

TEST(SockHostName, LooksUpLocalhostByNameAndByAddress) {
    SockBase sock;
    char byName[] = "localhost";
    hostent* record = sock.getHostInformation(byName);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->h_addrtype, AF_INET);
    in_addr first{};
    // The first address in h_addr_list is copied into an in_addr for inet_ntoa.
    std::memcpy(&first, record->h_addr_list[0], sizeof first);
    EXPECT_STREQ(::inet_ntoa(first), "127.0.0.1");

    char byAddress[] = "127.0.0.1";
    record = sock.getHostInformation(byAddress);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record->h_name, nullptr);
    EXPECT_EQ(sock.errorCode, 0);
}

TEST(SockHostName, UnknownNameRecordsMinus26) {
    SockBase sock;
    // Digits and dots with a part above 255: the lookup fails and records -26.
    char name[] = "300.1.1.1";
    EXPECT_EQ(sock.getHostInformation(name), nullptr);
    EXPECT_EQ(sock.errorCode, -26);
}

// Forces getHostName to fail, showing that getHostInformation with a null name takes its name from
// getHostName, and that hostNameBuffer holds 256 zeroed bytes.
class NoHostNameSock : public SockBase {
public:
    bool getHostName(char*, int) override {
        setError(-9);
        return false;
    }
};

TEST(SockHostName, FailedHostNameLeavesTheZeroedBuffer) {
    NoHostNameSock sock;
    EXPECT_EQ(sock.getHostInformation(nullptr), nullptr);
    EXPECT_EQ(sock.errorCode, -9);
    ASSERT_NE(sock.hostNameBuffer, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(sock.hostNameBuffer[i], '\0') << i;
}

// A fixed lookup: h_name points into official, which must stay unchanged until the domain is
// copied out.
class FixedHostSock : public SockBase {
public:
    hostent record{};
    std::string official;
    int lookups = 0;
    bool found = true;
    hostent* getHostInformation(char* name) override {
        ++lookups;
        // getDomainName asks for the local host by passing a null name.
        EXPECT_EQ(name, nullptr);
        if (!found) return nullptr;
        record.h_name = official.data();
        return &record;
    }
};

TEST(SockDomain, PartAfterTheFirstDot) {
    // Per the table, the part after the first dot is returned; a name with no dot, or with nothing
    // after its first dot, comes back whole, so "host." stays "host." while ".." gives ".".
    const std::pair<const char*, const char*> cases[] = {
        {"pc1.office.lan", "office.lan"},
        {"host", "host"},
        {"host.", "host."},
        {".lan", "lan"},
        {"a.b", "b"},
        {"", ""},
        {"..", "."},
    };
    for (const auto& [name, domain] : cases) EXPECT_STREQ(domainPartOf(name), domain) << name;
    EXPECT_EQ(domainPartOf(nullptr), nullptr);
}

TEST(SockDomain, TrimsTheOfficialNameAndCachesIt) {
    FixedHostSock sock;
    sock.official = "pc1.office.lan";
    char* domain = sock.getDomainName();
    ASSERT_NE(domain, nullptr);
    EXPECT_STREQ(domain, "office.lan");
    // The result is the cached buffer itself, not a copy.
    EXPECT_EQ(domain, sock.domainNameBuffer.get());

    sock.official = "other.example";
    // The cached domain is returned even though official changed, and only one lookup ran.
    EXPECT_STREQ(sock.getDomainName(), "office.lan");
    EXPECT_EQ(sock.lookups, 1);
}

// 300 characters with no dot: the whole name is the domain, cut to 255.
TEST(SockDomain, LongOfficialNameIsCutTo255) {
    FixedHostSock sock;
    sock.official = std::string(300, 'h');
    const char* domain = sock.getDomainName();
    ASSERT_NE(domain, nullptr);
    EXPECT_EQ(std::string(domain), std::string(255, 'h'));
}

// A failed lookup leaves the cache empty, so the next call looks again.
TEST(SockDomain, FailedLookupIsNotCached) {
    FixedHostSock sock;
    sock.found = false;
    EXPECT_EQ(sock.getDomainName(), nullptr);
    EXPECT_EQ(sock.domainNameBuffer, nullptr);
    sock.found = true;
    sock.official = "host.";
    EXPECT_STREQ(sock.getDomainName(), "host.");
    EXPECT_EQ(sock.lookups, 2);
}

}  // namespace
