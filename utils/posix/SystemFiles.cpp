#include "SystemFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "DayLogName.h"
#include "LogToFile.h"

namespace sysfiles {

namespace {

// Appending only, so that every write lands at the end whoever else appends.
// The name is predictable and /tmp is writable by everyone: never through a
// link planted there, never inherited by a child, and never waiting, as the
// open of a FIFO planted there would until somebody read it (a regular file
// takes no notice of O_NONBLOCK).
constexpr int kAppending = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

int openRetrying(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The file at `path` opened for appending, made first when it is missing
// (`made`, when given, then says so). An existing file is opened without
// O_CREAT: where the kernel guards sticky folders (fs.protected_regular), an
// O_CREAT open of another account's file in /tmp is refused even when its
// mode lets us write.
int openForAppending(const std::string& path, bool* made = nullptr) {
    if (made != nullptr) *made = false;
    // Another process may make or remove the file between the two opens; a
    // few rounds settle it, and a name that keeps changing is given up.
    for (int round = 0; round < 3; ++round) {
        int fd = openRetrying(path, kAppending);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = openRetrying(path, kAppending | O_CREAT | O_EXCL);
        if (fd >= 0) {
            if (made != nullptr) *made = true;
            return fd;
        }
        if (errno != EEXIST) return fd;
    }
    return -1;
}

// One write call for the whole text keeps lines of concurrent writers apart.
void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// An open of the day's file failed because the file is there but not for this
// account: its mode or owner, or something planted at its name.
bool refusesThisAccount(int error) {
    return error == EACCES || error == EPERM || error == ELOOP || error == EISDIR || error == ENXIO;
}

// The first line of the account's own file: whoever finds the lines missing
// from the shared file and looks here learns why they are here.
std::string whyOwnFile(const std::string& shared) {
    std::string why =
        "this account (uid " + std::to_string(::geteuid()) + ") cannot write to " + shared;
    struct stat st {};
    if (::lstat(shared.c_str(), &st) != 0) {
        why += ", which another account made";
    } else {
        const std::string owner = "uid " + std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode)) {
            char mode[8];
            const auto digits = std::to_chars(mode, mode + sizeof mode,
                                              static_cast<unsigned>(st.st_mode & 07777), 8);
            const std::string octal(mode, digits.ptr);
            why += ", which " + owner + " made with mode " +
                   std::string(octal.size() < 4 ? 4 - octal.size() : 0, '0') + octal;
        } else if (S_ISLNK(st.st_mode)) {
            why += ", a symbolic link that " + owner + " made";
        } else {
            why += ", which is no plain file (" + owner + " made it)";
        }
    }
    return why + "; its lines are here";
}

bool appendToOwnFile(const std::string& shared, const std::string& stamp, const std::string& line) {
    bool made = false;
    const int fd = openForAppending(ownDayLogFile(shared), &made);
    if (fd < 0) return false;
    // Its name is predictable too: a file somebody else put there is not
    // written into, nor one of this account's files under a second name.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1) {
        ::close(fd);
        return false;
    }
    if (made) {
        const std::string first = stamp + '\t' + whyOwnFile(shared) + '\n' + line;
        writeAll(fd, first.data(), first.size());
    } else {
        writeAll(fd, line.data(), line.size());
    }
    ::close(fd);
    return true;
}

}  // namespace

std::string dayLogFolder() {
    return "/tmp/";
}

std::string ownDayLogFile(const std::string& path) {
    return daylogname::ownFileName(path, ::geteuid());
}

bool appendToFile(const std::string& path, const std::string& bytes) noexcept {
    const int fd = openForAppending(path);
    if (fd < 0) return false;
    writeAll(fd, bytes.data(), bytes.size());
    ::close(fd);
    return true;
}

// The usual line costs one open, one write and one close, as it always did:
// the account's own file is looked at only once the shared one refuses it.
bool appendDayLogLine(const std::string& path, const std::string& stamp,
                      const std::string& line) noexcept {
    try {
        const int fd = openForAppending(path);
        if (fd >= 0) {
            writeAll(fd, line.data(), line.size());
            ::close(fd);
            return true;
        }
        if (!refusesThisAccount(errno)) return false;
        return appendToOwnFile(path, stamp, line);
    } catch (...) {
        return false;
    }
}

std::string dayLogFileFor(const std::string& path) {
    const int fd = openRetrying(path, kAppending);
    if (fd >= 0) {
        ::close(fd);
        return path;
    }
    return refusesThisAccount(errno) ? ownDayLogFile(path) : path;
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
