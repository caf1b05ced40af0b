/*
 * Turns a host text into an IPv4 address (a dotted reading first, the resolver after) and runs one
 * socket through the sockcalls layer. create resolves into sockAddr, opens the descriptor and sets
 * `created`, which connect_s and bind_s require, so create must come first. connect_s and accept_s
 * retry every 10 ms, and bind_s retries at once, until their own timeouts. send and recv each hold
 * their own mutex, and both keep the socket's transfer limit counted from the last progress. Every
 * failure goes through setError, which keeps only the first code until a clear, and most failures
 * also close the socket.
 */
#include "SockBase.h"

#include <cstdlib>
#include <cstring>

#include "SockErrors.h"
#include "SocketCalls.h"

namespace {

using sockcalls::kNoSocket;
using sockcalls::Outcome;

// The pause between attempts while a connect or accept is still pending; a timeout can therefore
// be noticed up to this much late.
constexpr int kRetryPauseMs = 10;
// The size of the local host name and domain name buffers; a copied name keeps at most 255
// characters plus its terminator.
constexpr int kNameBufferSize = 256;

using namespace sockerr;

// The subtraction is unsigned, so a tick counter that wraps still gives the elapsed time: start
// 0xFFFFFFF0 and now 0x10 give 0x20, that is 32 ms. A limit of 0 counts as reached at once.
bool limitReached(std::uint32_t start, std::uint32_t limitMs) {
    return static_cast<std::uint32_t>(GetTickCount() - start) >= limitMs;
}

}  // namespace

bool readDottedAddress(const char* text, std::uint32_t* networkOrderAddress) {
    if (networkOrderAddress == nullptr) return false;
    if (text == nullptr || *text == '\0') {
        *networkOrderAddress = htonl(INADDR_ANY);
        return true;
    }

    // Only the first three dots are kept, and the scan stops at the third, so nothing after it is
    // length-checked.
    const char* dots[3] = {nullptr, nullptr, nullptr};
    int dotCount = 0;
    int run = 0;
    for (const char* p = text; *p != '\0' && dotCount < 3; ++p) {
        if (*p == '.') {
            dots[dotCount++] = p;
            run = 0;
        } else if (++run > 3) {
            return false;
        }
    }
    if (dotCount < 3) return false;

    // strtol stops at the first character that is not part of a number, so "1a.2.3.4" reads 1
    // here. The range checks reject negative and oversized numbers alike.
    const long first = std::strtol(text, nullptr, 10);
    if (first < 1 || first > 255) return false;
    std::uint32_t address = static_cast<std::uint32_t>(first);
    for (const char* dot : dots) {
        const long octet = std::strtol(dot + 1, nullptr, 10);
        if (octet < 0 || octet > 255) return false;
        // Each octet shifts the earlier ones up by 8 bits, so the first number ends in the top
        // byte of the host-order value.
        address = (address << 8) | static_cast<std::uint32_t>(octet);
    }
    *networkOrderAddress = htonl(address);
    return true;
}

// "pc1." keeps the whole name because nothing follows its dot; a null name gives null.
const char* domainPartOf(const char* officialName) {
    if (officialName == nullptr) return nullptr;
    const char* dot = std::strchr(officialName, '.');
    if (dot != nullptr && dot[1] != '\0') return dot + 1;
    return officialName;
}

// Only an AF_INET record with 4-byte addresses and at least one entry is taken; its bytes are
// copied as the record holds them, which is network order.
bool sockcalls::firstIPv4Address(const hostent* record, std::uint32_t* networkOrderAddress) {
    if (record == nullptr || record->h_addrtype != AF_INET || record->h_length != 4 ||
        record->h_addr_list == nullptr || record->h_addr_list[0] == nullptr) {
        return false;
    }
    std::memcpy(networkOrderAddress, record->h_addr_list[0], 4);
    return true;
}

bool resolveHost(const char* host, std::uint32_t* networkOrderAddress) {
    if (networkOrderAddress == nullptr) return false;
    return readDottedAddress(host, networkOrderAddress) ||
           sockcalls::resolveName(host, networkOrderAddress);
}

// Every timeout starts at 3000 ms, and the socket starts with no handle.
SockBase::SockBase()
    : sockAddr{},
      handle(kNoSocket),
      wsaErrorCode(0),
      errorCode(0),
      created(false),
      connectTimeout(3000),
      bindTimeout(3000),
      acceptTimeout(3000) {
    // Each object starts and ends the platform's socket layer for itself
    // (Winsock counts its users), so no load or unload hook has to.
    socketLayerStarted_ = sockcalls::startup();
}

// The socket is closed before the layer is released, and the release runs only if this object's
// startup succeeded, so the start and cleanup calls stay paired.
SockBase::~SockBase() {
    shutAndClose();
    if (socketLayerStarted_) sockcalls::cleanup();
}

// The volatile handle is read once, so the check and the close use the same descriptor. `created`
// is cleared even when no socket was open.
void SockBase::shutAndClose() {
    const SocketHandle descriptor = handle;
    if (descriptor != kNoSocket) {
        sockcalls::shutDownAndClose(descriptor);
        handle = kNoSocket;
    }
    created.store(false);
}

// The address is zeroed first, so a failed resolution leaves no stale address behind; the port
// goes into network order.
bool SockBase::fillSockAddr(unsigned short port, const char* host) {
    std::memset(&sockAddr, 0, sizeof sockAddr);
    std::uint32_t address = 0;
    if (!resolveHost(host, &address)) return false;
    sockAddr.sin_family = AF_INET;
    sockAddr.sin_port = htons(port);
    sockAddr.sin_addr.s_addr = address;
    return true;
}

// Any earlier socket is closed and the error is cleared first; the unnamed parameters are ignored.
// IPPROTO_UDP gives a datagram socket, and any other protocol gives a stream. If the non-blocking
// switch fails, the handle stays set but `created` stays false.
bool SockBase::create(unsigned int, unsigned short port, const char* host, bool nonBlocking,
                      int protocol, int) {
    close();
    setError(0);
    if (!fillSockAddr(port, host)) {
        setError(kHostNotResolved);
        return false;
    }
    const int type = protocol == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    const SocketHandle descriptor = sockcalls::open(type, protocol);
    if (descriptor == kNoSocket) {
        setError(kSocketFailed);
        return false;
    }
    handle = descriptor;
    if (nonBlocking && !sockcalls::setNonBlocking(descriptor)) {
        setError(kNonBlockingFailed);
        return false;
    }
    created.store(true);
    return true;
}

// Resolves the address and picks the socket type the same way create does, but opens no socket,
// and `created` stays false after the close.
bool SockBase::createInternal(unsigned int, unsigned short port, const char* host, int* protocol,
                              int* socketType) {
    close();
    setError(0);
    if (!fillSockAddr(port, host)) {
        setError(kHostNotResolved);
        return false;
    }
    if (socketType != nullptr) {
        const bool udp = protocol != nullptr && *protocol == IPPROTO_UDP;
        *socketType = udp ? SOCK_DGRAM : SOCK_STREAM;
    }
    return true;
}

void SockBase::setSockTimeout(unsigned int connectMs, unsigned int bindMs, unsigned int acceptMs) {
    connectTimeout = connectMs;
    bindTimeout = bindMs;
    acceptTimeout = acceptMs;
}

// The first attempt uses connect; once an attempt is pending, each later one uses pendingConnect.
// With the 3000 ms default, the 10 ms pauses allow roughly 300 retries. A failure records
// kConnectTimedOut or kConnectFailed and closes the socket.
bool SockBase::connect_s() {
    if (!created.load()) return false;
    const std::uint32_t start = GetTickCount();
    bool attemptPending = false;
    for (;;) {
        const Outcome outcome = attemptPending ? sockcalls::pendingConnect(handle, sockAddr)
                                               : sockcalls::connect(handle, sockAddr);
        if (outcome == Outcome::done) return true;
        // A repeated connect reports a pending attempt as in progress again,
        // and one that has completed meanwhile as already connected.
        if (outcome == Outcome::connected && attemptPending) return true;
        // On a blocking socket an interrupted connect goes on in the background, so finishConnect
        // waits for its result instead of starting another attempt.
        if (outcome == Outcome::interrupted && sockcalls::isBlocking(handle)) {
            if (sockcalls::finishConnect(handle)) return true;
            break;
        }
        if (outcome == Outcome::inProgress || outcome == Outcome::wouldBlock ||
            outcome == Outcome::interrupted) {
            attemptPending = true;
            Sleep(kRetryPauseMs);
            if (limitReached(start, connectTimeout)) {
                setError(kConnectTimedOut);
                close();
                return false;
            }
            continue;
        }
        break;
    }
    setError(kConnectFailed);
    close();
    return false;
}

// Retries the bind at once with no pause until bindTimeout runs out, then records the failure and
// closes the socket.
bool SockBase::bind_s() {
    if (!created.load()) return false;
    const std::uint32_t start = GetTickCount();
    while (!sockcalls::bind(handle, sockAddr)) {
        if (limitReached(start, bindTimeout)) {
            setError(kBindFailed);
            close();
            return false;
        }
    }
    return true;
}

// Needs only an open handle, not `created`.
bool SockBase::listen_s(int backlog) {
    if (handle == kNoSocket) return false;
    if (sockcalls::listen(handle, backlog)) return true;
    setError(kListenFailed);
    return false;
}

// The object's own socket is closed first. The accepted descriptor becomes `handle`, and the
// peer's address lands in sockAddr. An interrupted accept retries without a pause or a limit
// check, while wouldBlock sleeps and checks acceptTimeout.
bool SockBase::accept_s(SocketHandle listeningDescriptor) {
    if (listeningDescriptor == kNoSocket) return false;
    close();
    const std::uint32_t start = GetTickCount();
    for (;;) {
        Outcome outcome = Outcome::failed;
        const SocketHandle descriptor = sockcalls::accept(listeningDescriptor, &sockAddr, &outcome);
        if (descriptor != kNoSocket) {
            handle = descriptor;
            return true;
        }
        if (outcome == Outcome::interrupted) continue;
        if (outcome != Outcome::wouldBlock) break;
        Sleep(kRetryPauseMs);
        if (limitReached(start, acceptTimeout)) break;
    }
    setError(kAcceptFailed);
    close();
    return false;
}

// Always reports success, whether or not a socket was open.
bool SockBase::close() {
    shutAndClose();
    return true;
}

int SockBase::send(unsigned char* data, unsigned int length, unsigned int timeoutMs) {
    if (handle == kNoSocket) {
        setError(kSendNoSocket);
        return -1;
    }
    std::lock_guard<std::mutex> hold(sendMutex);
    // The all-ones limit reads as -1 here, which skips the wait altogether.
    waitForWriteData(static_cast<int>(timeoutMs));
    // On a blocking socket a send comes back short only when a signal cut it
    // short after part of the data went out: carry on with the rest, as with
    // any other interrupted call. A non-blocking socket gets one send.
    const bool blocking = sockcalls::isBlocking(handle);
    // An empty payload may come without a buffer. The kernel takes a null
    // pointer for zero bytes, but an emulator (qemu-user) answers EFAULT:
    // the system sees a real address either way.
    unsigned char nothing = 0;
    if (data == nullptr && length == 0) data = &nothing;
    // The stall count restarts after every send that moves bytes, so awaitAfterSignal measures
    // from the last progress.
    std::uint32_t stalledSince = GetTickCount();
    long long sent = 0;
    for (;;) {
        Outcome outcome = Outcome::failed;
        const long long n =
            sockcalls::send(handle, data + sent, length - static_cast<std::size_t>(sent), &outcome);
        if (n < 0) {
            if (outcome == Outcome::interrupted) {
                if (awaitAfterSignal(true, stalledSince)) continue;
                outcome = Outcome::timedOut;
            }
            // What went out before a full buffer on a non-blocking socket
            // stands; the rest is short.
            if (outcome == Outcome::wouldBlock && sent > 0) break;
            // -1 tells a caller that nothing went out, which a count of 0 would not.
            if (sent == 0) sent = -1;
            // The socket's own send limit (the terminal link sets one) ran
            // out with nothing taken: the peer stopped reading.
            recordTransferFailure(outcome == Outcome::timedOut ? kWriteWaitTimedOut : kSendFailed,
                                  outcome == Outcome::systemTimedOut);
            close();
            break;
        }
        sent += n;
        // A zero-byte send also ends the loop, so a socket that takes nothing cannot keep it
        // spinning.
        if (static_cast<std::size_t>(sent) == length || !blocking || n == 0) break;
        stalledSince = GetTickCount();
    }
    // After a failure, kSendShort is usually ignored, because setError keeps the failure's earlier
    // code.
    if (sent != static_cast<long long>(length)) setError(kSendShort);
    return static_cast<int>(sent);
}

// Gathers exactly `length` bytes unless the peer closes, a receive fails or timeoutMs runs out. It
// returns the bytes gathered so far, and errorCode tells why the count is short. A timeoutMs of 0
// returns 0 before any receive.
int SockBase::recv(unsigned char* buffer, unsigned int length, unsigned int timeoutMs) {
    if (handle == kNoSocket) {
        Sleep(1);
        setError(kRecvNoSocket);
        return -1;
    }
    std::lock_guard<std::mutex> hold(receiveMutex);
    const std::uint32_t start = GetTickCount();
    std::uint32_t stalledSince = start;
    unsigned int total = 0;
    if (length == 0) return 0;
    for (;;) {
        // The limit is looked at only between receives; a blocking receive
        // itself waits for data or the peer's close.
        if (limitReached(start, timeoutMs)) return static_cast<int>(total);
        Outcome outcome = Outcome::failed;
        // length - total is never 0 here, since reaching length returns at once.
        const long long got = sockcalls::receive(handle, buffer + total, length - total, &outcome);
        if (got > 0) {
            total += static_cast<unsigned int>(got);
            if (total == length) return static_cast<int>(total);
            stalledSince = GetTickCount();
            continue;
        }
        if (got == 0) {
            setError(kRecvPeerClosed);
            return static_cast<int>(total);
        }
        if (outcome == Outcome::interrupted) {
            if (awaitAfterSignal(false, stalledSince)) continue;
            outcome = Outcome::timedOut;
        }
        // The socket's own receive limit ran out with no byte arriving. The
        // socket goes too: Windows leaves one whose receive timed out in an
        // undefined state.
        recordTransferFailure(outcome == Outcome::timedOut ? kReadWaitTimedOut : kRecvFailed,
                          outcome == Outcome::systemTimedOut);
        close();
        return static_cast<int>(total);
    }
}

// A single receive of up to `capacity` bytes. It returns the count, 0 when the peer has closed, or
// -1 on failure, and a failure also closes the socket.
int SockBase::recvAny(unsigned char* buffer, unsigned int capacity) {
    if (handle == kNoSocket) {
        Sleep(1);
        setError(kRecvAnyNoSocket);
        return -1;
    }
    std::lock_guard<std::mutex> hold(receiveMutex);
    const std::uint32_t stalledSince = GetTickCount();
    long long got = 0;
    Outcome outcome = Outcome::failed;
    for (;;) {
        got = sockcalls::receive(handle, buffer, capacity, &outcome);
        if (got != -1 || outcome != Outcome::interrupted) break;
        if (!awaitAfterSignal(false, stalledSince)) {
            outcome = Outcome::timedOut;
            break;
        }
    }
    if (got > 0) return static_cast<int>(got);
    if (got == 0) {
        setError(kRecvAnyPeerClosed);
        return 0;
    }
    recordTransferFailure(outcome == Outcome::timedOut ? kReadWaitTimedOut : kRecvAnyFailed,
                          outcome == Outcome::systemTimedOut);
    close();
    return -1;
}

// A signal cuts a blocking send or receive short, and the next call would
// wait the socket's whole limit again: a host whose thread takes a signal
// more often than that (a timer, a profiler, its children's SIGCHLD) would
// never see a silent peer given up. So the count runs from the moment bytes
// last moved, and after a signal the wait goes on only for what is left of
// it. True: try the call again; false: the limit has run out.
bool SockBase::awaitAfterSignal(bool forWriting, std::uint32_t stalledSince) {
    // A limit of 0 means the socket has no limit of its own, so the call is simply retried.
    // Example: a 5000 ms limit with 3000 ms already stalled waits at most 2000 ms more.
    const unsigned limit = sockcalls::transferLimitMs(handle, forWriting);
    if (limit == 0) return true;
    for (;;) {
        const std::uint32_t waited = GetTickCount() - stalledSince;
        if (waited >= limit) return false;
        switch (sockcalls::wait(handle, forWriting, static_cast<int>(limit - waited))) {
            case sockcalls::Readiness::interrupted:
            case sockcalls::Readiness::timedOut: continue;
            default: return true;  // ready, or a failure that the call itself reports
        }
    }
}

// The flag changes only when no error is recorded yet, so it always describes the same failure as
// errorCode.
void SockBase::recordTransferFailure(int code, bool systemTimedOut) {
    if (errorCode == 0) systemTimedOut_ = systemTimedOut;
    setError(code);
}

bool SockBase::systemTimedOut() const {
    return systemTimedOut_;
}

// A negative timeout returns false without waiting; send relies on this for its all-ones limit.
// After an interruption the wait resumes with what remains: a 1000 ms limit interrupted at 700 ms
// waits 300 ms more, and past the limit it polls with 0.
bool SockBase::waitReady(bool forWriting, int timeoutMs, int timeoutCode) {
    if (handle == kNoSocket || timeoutMs < 0) return false;
    const std::uint32_t start = GetTickCount();
    int remaining = timeoutMs;
    for (;;) {
        switch (sockcalls::wait(handle, forWriting, remaining)) {
            case sockcalls::Readiness::ready: return true;
            case sockcalls::Readiness::closedHandle: return false;
            case sockcalls::Readiness::timedOut: setError(timeoutCode); return false;
            case sockcalls::Readiness::failed: return false;
            case sockcalls::Readiness::interrupted: break;
        }
        const std::uint32_t elapsed = GetTickCount() - start;
        const std::uint32_t limit = static_cast<std::uint32_t>(timeoutMs);
        remaining = elapsed >= limit ? 0 : static_cast<int>(limit - elapsed);
    }
}

bool SockBase::waitForWriteData(int timeoutMs) {
    return waitReady(true, timeoutMs, kWriteWaitTimedOut);
}

bool SockBase::waitForRecieveData(int timeoutMs) {
    return waitReady(false, timeoutMs, kReadWaitTimedOut);
}

bool SockBase::setSockOpt(int level, int option, const void* value, int length) {
    if (handle == kNoSocket) return false;
    if (sockcalls::setOption(handle, level, option, value, length)) return true;
    setError(kSetOptionFailed);
    return false;
}

bool SockBase::getSockName() {
    if (handle == kNoSocket) return false;
    if (sockcalls::localAddress(handle, &sockAddr)) return true;
    setError(kSockNameFailed);
    return false;
}

bool SockBase::getHostName(char* buffer, int size) {
    if (buffer == nullptr) return false;
    if (sockcalls::hostName(buffer, size)) return true;
    setError(kHostNameFailed);
    return false;
}

// With a null name, the local host name is fetched once into hostNameBuffer, and later calls reuse
// it.
hostent* SockBase::getHostInformation(char* name) {
    const char* text = name;
    if (text == nullptr) {
        if (!hostNameBuffer) {
            hostNameBuffer.reset(new char[kNameBufferSize]());
            if (!getHostName(hostNameBuffer.get(), kNameBufferSize)) return nullptr;
        }
        text = hostNameBuffer.get();
    }
    hostent* record = sockcalls::hostRecord(text);
    if (record == nullptr) setError(kNoHostRecord);
    return record;
}

// The result is computed once and cached. The official name is copied into a zeroed buffer at most
// 255 bytes long, so it stays terminated. The domain part is then moved to the front with memmove,
// since the two ranges overlap: "pc1.office.lan" becomes "office.lan".
char* SockBase::getDomainName() {
    if (domainNameBuffer) return domainNameBuffer.get();
    hostent* record = getHostInformation(nullptr);
    if (record == nullptr) return nullptr;

    std::unique_ptr<char[]> buffer(new char[kNameBufferSize]());
    const char* official = record->h_name != nullptr ? record->h_name : "";
    std::memcpy(buffer.get(), official, ::strnlen(official, kNameBufferSize - 1));
    const char* domain = domainPartOf(buffer.get());
    if (domain != buffer.get()) std::memmove(buffer.get(), domain, std::strlen(domain) + 1);
    domainNameBuffer = std::move(buffer);
    return domainNameBuffer.get();
}

// isAlive and the four state queries below all report only whether a handle is open.
bool SockBase::isAlive() {
    return handle != kNoSocket;
}
bool SockBase::bonnected() {
    return isAlive();
}
bool SockBase::binded() {
    return isAlive();
}
bool SockBase::listened() {
    return isAlive();
}
bool SockBase::accepted() {
    return isAlive();
}

void SockBase::clearError() {
    setError(0);
}
int SockBase::getError() {
    return errorCode;
}
int SockBase::getWSAError() {
    return wsaErrorCode;
}

// A code of 0 clears the code, the platform code and the system timeout flag. A nonzero code is
// stored only when none is recorded, so after kConnectFailed a later kSendShort leaves
// kConnectFailed in place.
void SockBase::setError(int code) {
    if (code == 0) {
        errorCode = 0;
        wsaErrorCode = 0;
        systemTimedOut_ = false;
    } else if (errorCode == 0) {
        errorCode = code;
    }
}

// init and deinit do nothing, because each object starts and releases the socket layer in its
// constructor and destructor.
bool SockBase::init() {
    return true;
}
bool SockBase::deinit() {
    return true;
}
