#include "SockBase.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

constexpr socklen_t kSockAddrLength = sizeof(sockaddr_in);  // 16
constexpr int kRetryPauseMs = 10;
constexpr int kNameBufferSize = 256;

enum ErrorCode : int {
    kHostNotResolved = -1,
    kSetOptionFailed = -2,
    kSockNameFailed = -3,
    kSocketFailed = -4,
    kConnectFailed = -5,
    kBindFailed = -6,
    kAcceptFailed = -7,
    kListenFailed = -8,
    kHostNameFailed = -9,
    kRecvFailed = -10,
    kRecvAnyFailed = -11,
    kSendFailed = -12,
    kRecvPeerClosed = -13,
    kRecvAnyPeerClosed = -14,
    kSendShort = -15,
    kRecvNoSocket = -16,
    kRecvAnyNoSocket = -17,
    kSendNoSocket = -18,
    kNonBlockingFailed = -19,
    kWriteWaitTimedOut = -20,
    kReadWaitTimedOut = -21,
    kConnectTimedOut = -25,
    kNoHostRecord = -26,
};

bool limitReached(std::uint32_t start, std::uint32_t limitMs) {
    return static_cast<std::uint32_t>(GetTickCount() - start) >= limitMs;
}

// Reentrant lookup: several component objects may connect on several threads
// at once, and the classic call shares one static record between them.
bool resolveHostName(const char* name, std::uint32_t* networkOrderAddress) {
    char firstTry[2048];
    std::unique_ptr<char[]> larger;
    char* work = firstTry;
    std::size_t workSize = sizeof firstTry;
    hostent entry{};
    hostent* result = nullptr;
    int resolverError = 0;
    for (;;) {
        const int rc = gethostbyname_r(name, &entry, work, workSize, &result, &resolverError);
        if (rc != ERANGE || workSize >= (std::size_t{1} << 20)) break;
        workSize *= 2;
        larger.reset(new (std::nothrow) char[workSize]);
        if (!larger) return false;
        work = larger.get();
    }
    if (result == nullptr || result->h_addrtype != AF_INET || result->h_length != 4 ||
        result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr) {
        return false;
    }
    std::memcpy(networkOrderAddress, result->h_addr_list[0], 4);
    return true;
}

bool isBlocking(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) == 0;
}

}  // namespace

std::uint32_t GetTickCount() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec) * 1000u +
           static_cast<std::uint32_t>(now.tv_nsec / 1000000);
}

void Sleep(int milliseconds) {
    const std::uint32_t micros = static_cast<std::uint32_t>(milliseconds) * 1000u;
    timespec pause{};
    pause.tv_sec = static_cast<time_t>(micros / 1000000u);
    pause.tv_nsec = static_cast<long>(micros % 1000000u) * 1000L;
    while (::nanosleep(&pause, &pause) == -1 && errno == EINTR) {
    }
}

bool readDottedAddress(const char* text, std::uint32_t* networkOrderAddress) {
    if (networkOrderAddress == nullptr) return false;
    if (text == nullptr || *text == '\0') {
        *networkOrderAddress = htonl(INADDR_ANY);
        return true;
    }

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

    const long first = std::strtol(text, nullptr, 10);
    if (first < 1 || first > 255) return false;
    std::uint32_t address = static_cast<std::uint32_t>(first);
    for (const char* dot : dots) {
        const long octet = std::strtol(dot + 1, nullptr, 10);
        if (octet < 0 || octet > 255) return false;
        address = (address << 8) | static_cast<std::uint32_t>(octet);
    }
    *networkOrderAddress = htonl(address);
    return true;
}

bool resolveHost(const char* host, std::uint32_t* networkOrderAddress) {
    if (networkOrderAddress == nullptr) return false;
    return readDottedAddress(host, networkOrderAddress) ||
           resolveHostName(host, networkOrderAddress);
}

const char* domainPartOf(const char* officialName) {
    if (officialName == nullptr) return nullptr;
    const char* dot = std::strchr(officialName, '.');
    if (dot != nullptr && dot[1] != '\0') return dot + 1;
    return officialName;
}

SockBase::SockBase()
    : sockAddr{},
      handle(-1),
      wsaErrorCode(0),
      errorCode(0),
      created(false),
      connectTimeout(3000),
      bindTimeout(3000),
      acceptTimeout(3000) {}

SockBase::~SockBase() {
    shutAndClose();
}

void SockBase::shutAndClose() {
    const int descriptor = handle;
    if (descriptor != -1) {
        ::shutdown(descriptor, SHUT_RDWR);
        // Not retried on EINTR: Linux has released the descriptor either way.
        ::close(descriptor);
        handle = -1;
    }
    created.store(false);
}

bool SockBase::fillSockAddr(unsigned short port, const char* host) {
    std::memset(&sockAddr, 0, sizeof sockAddr);
    std::uint32_t address = 0;
    if (!resolveHost(host, &address)) return false;
    sockAddr.sin_family = AF_INET;
    sockAddr.sin_port = htons(port);
    sockAddr.sin_addr.s_addr = address;
    return true;
}

bool SockBase::create(unsigned int, unsigned short port, const char* host, bool nonBlocking,
                      int protocol, int) {
    close();
    setError(0);
    if (!fillSockAddr(port, host)) {
        setError(kHostNotResolved);
        return false;
    }
    const int type = protocol == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    const int descriptor = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (descriptor == -1) {
        setError(kSocketFailed);
        return false;
    }
    handle = descriptor;
    if (nonBlocking) {
        const int flags = ::fcntl(descriptor, F_GETFL);
        if (flags == -1 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == -1) {
            setError(kNonBlockingFailed);
            return false;
        }
    }
    created.store(true);
    return true;
}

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

// A blocking connect cut short by a signal goes on in the background; calling
// connect again would only report EALREADY, so wait for its outcome instead.
bool SockBase::finishInterruptedConnect() {
    for (;;) {
        pollfd entry{handle, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, -1);
        if (ready > 0) break;
        if (ready == -1 && errno != EINTR) return false;
    }
    int outcome = 0;
    socklen_t outcomeLength = sizeof outcome;
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &outcome, &outcomeLength) == -1) return false;
    return outcome == 0;
}

bool SockBase::connect_s() {
    if (!created.load()) return false;
    const std::uint32_t start = GetTickCount();
    bool attemptPending = false;
    for (;;) {
        if (::connect(handle, reinterpret_cast<const sockaddr*>(&sockAddr), kSockAddrLength) == 0) {
            return true;
        }
        const int failure = errno;
        // A repeated connect reports a pending attempt as EALREADY rather than
        // EINPROGRESS, and one that has completed meanwhile may come back EISCONN.
        if (failure == EISCONN && attemptPending) return true;
        if (failure == EINTR && isBlocking(handle)) {
            if (finishInterruptedConnect()) return true;
            break;
        }
        if (failure == EINPROGRESS || failure == EALREADY || failure == EINTR) {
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

bool SockBase::bind_s() {
    if (!created.load()) return false;
    const std::uint32_t start = GetTickCount();
    while (::bind(handle, reinterpret_cast<const sockaddr*>(&sockAddr), kSockAddrLength) != 0) {
        if (limitReached(start, bindTimeout)) {
            setError(kBindFailed);
            close();
            return false;
        }
    }
    return true;
}

bool SockBase::listen_s(int backlog) {
    if (handle == -1) return false;
    if (::listen(handle, backlog) == 0) return true;
    setError(kListenFailed);
    return false;
}

bool SockBase::accept_s(int listeningDescriptor) {
    if (listeningDescriptor == -1) return false;
    close();
    const std::uint32_t start = GetTickCount();
    for (;;) {
        socklen_t peerLength = kSockAddrLength;
        const int descriptor = ::accept4(
            listeningDescriptor, reinterpret_cast<sockaddr*>(&sockAddr), &peerLength, SOCK_CLOEXEC);
        if (descriptor != -1) {
            handle = descriptor;
            return true;
        }
        const int failure = errno;
        if (failure == EINTR) continue;
        if (failure != EAGAIN && failure != EWOULDBLOCK) break;
        Sleep(kRetryPauseMs);
        if (limitReached(start, acceptTimeout)) break;
    }
    setError(kAcceptFailed);
    close();
    return false;
}

bool SockBase::close() {
    shutAndClose();
    return true;
}

int SockBase::send(unsigned char* data, unsigned int length, unsigned int timeoutMs) {
    if (handle == -1) {
        setError(kSendNoSocket);
        return -1;
    }
    std::lock_guard<std::mutex> hold(sendMutex);
    // The all-ones limit reads as -1 here, which skips the wait altogether.
    waitForWriteData(static_cast<int>(timeoutMs));
    // On a blocking socket a send comes back short only when a signal cut it
    // short after part of the data went out: carry on with the rest, as with
    // any other interrupted call. A non-blocking socket gets one send.
    const int flags = ::fcntl(handle, F_GETFL);
    const bool blocking = flags != -1 && (flags & O_NONBLOCK) == 0;
    ssize_t sent = 0;
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away must not end the host process.
        const ssize_t n =
            ::send(handle, data + sent, length - static_cast<size_t>(sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (sent == 0) sent = -1;
            setError(kSendFailed);
            close();
            break;
        }
        sent += n;
        if (static_cast<size_t>(sent) == length || !blocking || n == 0) break;
    }
    if (sent != static_cast<ssize_t>(length)) setError(kSendShort);
    return static_cast<int>(sent);
}

int SockBase::recv(unsigned char* buffer, unsigned int length, unsigned int timeoutMs) {
    if (handle == -1) {
        Sleep(1);
        setError(kRecvNoSocket);
        return -1;
    }
    std::lock_guard<std::mutex> hold(receiveMutex);
    const std::uint32_t start = GetTickCount();
    unsigned int total = 0;
    if (length == 0) return 0;
    for (;;) {
        // The limit is looked at only between receives; a blocking receive
        // itself waits for data or the peer's close.
        if (limitReached(start, timeoutMs)) return static_cast<int>(total);
        const ssize_t got = ::recv(handle, buffer + total, length - total, 0);
        if (got > 0) {
            total += static_cast<unsigned int>(got);
            if (total == length) return static_cast<int>(total);
            continue;
        }
        if (got == 0) {
            setError(kRecvPeerClosed);
            return static_cast<int>(total);
        }
        if (errno == EINTR) continue;
        setError(kRecvFailed);
        close();
        return static_cast<int>(total);
    }
}

int SockBase::recvAny(unsigned char* buffer, unsigned int capacity) {
    if (handle == -1) {
        Sleep(1);
        setError(kRecvAnyNoSocket);
        return -1;
    }
    std::lock_guard<std::mutex> hold(receiveMutex);
    ssize_t got = 0;
    do {
        got = ::recv(handle, buffer, capacity, 0);
    } while (got == -1 && errno == EINTR);
    if (got > 0) return static_cast<int>(got);
    if (got == 0) {
        setError(kRecvAnyPeerClosed);
        return 0;
    }
    setError(kRecvAnyFailed);
    close();
    return -1;
}

// poll rather than select: select's fixed descriptor set overruns memory for
// descriptors of 1024 and above, which a busy host process hands out.
bool SockBase::waitReady(short events, int timeoutMs, int timeoutCode) {
    if (handle == -1 || timeoutMs < 0) return false;
    const std::uint32_t start = GetTickCount();
    int remaining = timeoutMs;
    for (;;) {
        pollfd entry{handle, events, 0};
        const int ready = ::poll(&entry, 1, remaining);
        if (ready > 0) return (entry.revents & POLLNVAL) == 0;
        if (ready == 0) {
            setError(timeoutCode);
            return false;
        }
        if (errno != EINTR) return false;
        const std::uint32_t elapsed = GetTickCount() - start;
        const std::uint32_t limit = static_cast<std::uint32_t>(timeoutMs);
        remaining = elapsed >= limit ? 0 : static_cast<int>(limit - elapsed);
    }
}

bool SockBase::waitForWriteData(int timeoutMs) {
    return waitReady(POLLOUT, timeoutMs, kWriteWaitTimedOut);
}

bool SockBase::waitForRecieveData(int timeoutMs) {
    return waitReady(POLLIN, timeoutMs, kReadWaitTimedOut);
}

bool SockBase::setSockOpt(int level, int option, const void* value, int length) {
    if (handle == -1) return false;
    if (::setsockopt(handle, level, option, value, static_cast<socklen_t>(length)) == 0)
        return true;
    setError(kSetOptionFailed);
    return false;
}

bool SockBase::getSockName() {
    if (handle == -1) return false;
    socklen_t length = kSockAddrLength;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&sockAddr), &length) == 0) return true;
    setError(kSockNameFailed);
    return false;
}

bool SockBase::getHostName(char* buffer, int size) {
    if (buffer == nullptr) return false;
    if (size >= 0 && ::gethostname(buffer, static_cast<std::size_t>(size)) == 0) return true;
    setError(kHostNameFailed);
    return false;
}

hostent* SockBase::getHostInformation(char* name) {
    const char* text = name;
    if (text == nullptr) {
        if (!hostNameBuffer) {
            hostNameBuffer.reset(new char[kNameBufferSize]());
            if (!getHostName(hostNameBuffer.get(), kNameBufferSize)) return nullptr;
        }
        text = hostNameBuffer.get();
    }
    hostent* record = nullptr;
    const in_addr_t numeric = ::inet_addr(text);
    if (numeric != INADDR_NONE) {
        record = ::gethostbyaddr(&numeric, sizeof numeric, AF_INET);
    } else {
        record = ::gethostbyname(text);
    }
    if (record == nullptr) setError(kNoHostRecord);
    return record;
}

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

bool SockBase::isAlive() {
    return handle != -1;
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

void SockBase::setError(int code) {
    if (code == 0) {
        errorCode = 0;
        wsaErrorCode = 0;
    } else if (errorCode == 0) {
        errorCode = code;
    }
}

bool SockBase::init() {
    return true;
}
bool SockBase::deinit() {
    return true;
}
