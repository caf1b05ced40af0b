#include "SystemFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "LogToFile.h"

namespace sysfiles {

std::string dayLogFolder() {
    return "/tmp/";
}

bool appendToFile(const std::string& path, const std::string& bytes) noexcept {
    // The name is predictable and /tmp is writable by everyone: never write
    // through somebody's link, and never leak the descriptor into a child.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // One write call for the whole line keeps lines of concurrent writers apart.
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

bool localTime(std::time_t when, std::tm* out) noexcept {
    return ::localtime_r(&when, out) != nullptr;
}

// The dynamic loader's lock allows what an ordinary log line does.
void appendLoaderLine(const char* const* pieces, std::size_t count) noexcept {
    try {
        std::string body;
        for (std::size_t i = 0; i < count; ++i) body += pieces[i];
        LogToFile::log(body);
    } catch (...) {
    }
}

void* mapPages(std::size_t bytes) noexcept {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // First touches of fresh pages cost more than a transfer itself.
    adviseHugePages(p, bytes);
    return p;
}

void unmapPages(void* data, std::size_t bytes) noexcept {
    ::munmap(data, bytes);
}

// The kernel moves the pages themselves: nothing is copied. Where it refuses
// (some sandboxes and tools such as valgrind), a fresh block and a copy.
void* remapPages(void* data, std::size_t oldBytes, std::size_t newBytes) noexcept {
    void* p = ::mremap(data, oldBytes, newBytes, MREMAP_MAYMOVE);
    if (p != MAP_FAILED) {
        adviseHugePages(p, newBytes);
        return p;
    }
    p = mapPages(newBytes);
    if (p == nullptr) return nullptr;
    std::memcpy(p, data, oldBytes < newBytes ? oldBytes : newBytes);
    unmapPages(data, oldBytes);
    return p;
}

void adviseHugePages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const std::uintptr_t begin =
        (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace sysfiles
