// Loaded with LD_PRELOAD into kvsoak, it makes the driver library look as if
// it leaked on events rarer than an exchange, so that a test can see the
// soak's heap check catch such a leak:
//
//   KV_LEAK_PER_CONNECTION=B    B bytes for every TCP socket the process makes
//                               (the driver makes one per connection)
//   KV_LEAK_PER_ERROR_REPLY=B   B bytes for every error reply it receives
//
// It sits between the library and the C library's socket() and recv(), and
// follows the frames received on each socket to tell an error reply from a
// payload that happens to hold the same byte. The blocks stay reachable,
// chained through their first bytes, as the soak's own --leak-per-exchange
// keeps its.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr std::size_t kHeaderSize = 5;
constexpr unsigned char kErrorReply = 0x08;
constexpr unsigned char kKeepAlive = 0x54;
constexpr std::size_t kErrorCodeSize = 4;
constexpr int kTrackedSockets = 4096;

std::size_t g_perConnection = 0;
std::size_t g_perErrorReply = 0;
std::mutex g_leakMutex;
void* g_leaked = nullptr;

// Where the received stream of one socket stands. Each socket is read by one
// thread at a time, so the entries need no lock.
struct Stream {
    bool tracked = false;
    unsigned char header[kHeaderSize] = {};
    std::size_t headerBytes = 0;
    std::uint64_t payloadLeft = 0;
};
Stream g_streams[kTrackedSockets];

std::size_t sizeFrom(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr ? static_cast<std::size_t>(std::strtoul(text, nullptr, 10)) : 0;
}

__attribute__((constructor)) void readSettings() {
    g_perConnection = sizeFrom("KV_LEAK_PER_CONNECTION");
    g_perErrorReply = sizeFrom("KV_LEAK_PER_ERROR_REPLY");
    // kvsoak's kvterms are not the library under test.
    unsetenv("LD_PRELOAD");
}

void leak(std::size_t bytes) {
    if (bytes == 0) return;
    void* block = std::malloc(std::max(bytes, sizeof(void*)));
    if (block == nullptr) return;
    std::lock_guard<std::mutex> lock(g_leakMutex);
    std::memcpy(block, &g_leaked, sizeof g_leaked);
    g_leaked = block;
}

void follow(Stream& stream, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        if (stream.payloadLeft > 0) {
            std::size_t skipped =
                static_cast<std::size_t>(std::min<std::uint64_t>(stream.payloadLeft, size));
            stream.payloadLeft -= skipped;
            data += skipped;
            size -= skipped;
            continue;
        }
        stream.header[stream.headerBytes++] = *data++;
        --size;
        if (stream.headerBytes < kHeaderSize) continue;
        stream.headerBytes = 0;
        const unsigned char* h = stream.header;
        if (h[0] == kErrorReply) {
            leak(g_perErrorReply);
            stream.payloadLeft = kErrorCodeSize;
        } else if (h[0] != kKeepAlive) {
            // The error reply's and the keep-alive's length fields mean nothing.
            stream.payloadLeft = (std::uint64_t{h[1]} << 24) | (std::uint64_t{h[2]} << 16) |
                                 (std::uint64_t{h[3]} << 8) | std::uint64_t{h[4]};
        }
    }
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Exported although the build hides symbols by default: the dynamic linker
// must find them here before the C library's.
#define KV_INTERPOSED extern "C" __attribute__((visibility("default")))

KV_INTERPOSED int socket(int domain, int type, int protocol) noexcept {
    static auto real = next<int (*)(int, int, int)>("socket");
    int fd = real(domain, type, protocol);
    if (fd >= 0 && fd < kTrackedSockets && domain == AF_INET && (type & 0xF) == SOCK_STREAM) {
        g_streams[fd] = Stream();
        g_streams[fd].tracked = true;
        leak(g_perConnection);
    }
    return fd;
}

KV_INTERPOSED ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    static auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
    ssize_t got = real(fd, buffer, size, flags);
    if (got > 0 && fd >= 0 && fd < kTrackedSockets && g_streams[fd].tracked &&
        (flags & MSG_PEEK) == 0) {
        follow(g_streams[fd], static_cast<const unsigned char*>(buffer),
               static_cast<std::size_t>(got));
    }
    return got;
}
