/*
 * POSIX versions of the tool system calls. Libraries load through dlopen, and temporary folders
 * come from mkdtemp under TMPDIR or /tmp. The program's folder is read from the /proc/self/exe
 * link. The port probe is a non-blocking connect followed by poll, with a deadline. Most functions
 * are stateless wrappers. The one piece of shared state is the stop handler pointer, which
 * onStopRequest stores before it routes SIGINT and SIGTERM to the signal function that calls it.
 */
#include "ToolSystem.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>

namespace toolsys {

void* openLibrary(const std::string& path, std::string& error) {
    // RTLD_NOW resolves every symbol at load, so a missing one fails here and not at its first
    // call; RTLD_LOCAL keeps the library's symbols from resolving libraries loaded later.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? text : "unknown error";
    }
    return library;
}

void* librarySymbol(void* library, const char* name) {
    return dlsym(library, name);
}

void closeLibrary(void* library) {
    dlclose(library);
}

const char* const kProgramSuffix = "";

std::string makeTemporaryFolder(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; prefix "p" gives "/tmp/p-XXXXXX", whose X's
    // mkdtemp replaces in the string's own buffer, so the returned pattern is the created folder's
    // path.
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/" +
                          prefix + "-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

void ignoreBrokenPipes() {
    signal(SIGPIPE, SIG_IGN);
}

std::string programFolder() {
    char self[PATH_MAX];
    // readlink adds no terminating null; its returned length bounds the string, and -1 or 0 gives
    // "".
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return {};
    const std::string executable(self, static_cast<std::size_t>(length));
    // The +1 keeps the trailing '/'; with no '/' at all, npos + 1 wraps to 0 and the result is "".
    return executable.substr(0, executable.rfind('/') + 1);
}

bool namesFolder(const std::string& path) {
    // Any slash counts, so "./x.so" is opened as given, while a bare name lets dlopen search.
    return path.find('/') != std::string::npos;
}

std::string inCurrentFolder(const std::string& name) {
    return "./" + name;
}

bool isTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

// POSIX streams have no text mode, so these three do nothing.
void useBinaryOutput() {}

void useTextOutput() {}

void showUnicodeOnConsole() {}

void allowQuickRebind(SocketHandle socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void sendPromptly(SocketHandle socket) {
    int yes = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

std::string lastSocketError() {
    return std::strerror(errno);
}

PortProbe probePort(std::uint32_t networkOrderAddress, std::uint16_t port,
                    std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    PortProbe probe;
    // Non-blocking, so connect returns at once and the wait below is bounded by `limit`.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        probe.error = errno;
        probe.reason = std::strerror(probe.error);
        return probe;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = networkOrderAddress;
    const Clock::time_point start = Clock::now();
    int failure = 0;
    bool answered = true;
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        failure = errno;
        // After EINTR the connection goes on in the background, so it is waited for like one in
        // progress.
        if (failure == EINPROGRESS || failure == EINTR) {
            failure = 0;
            pollfd wait{fd, POLLOUT, 0};
            int ready;
            do {
                // The time left is recomputed on each pass: with a 500 ms limit and a signal at
                // 200 ms, the retry polls for about 300 ms; with nothing left, ready is 0.
                const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                              Clock::now() - start);
                ready = left.count() > 0 ? poll(&wait, 1, static_cast<int>(left.count())) : 0;
            } while (ready < 0 && errno == EINTR);
            // A timeout, or a poll failure other than EINTR, both count as no answer.
            if (ready <= 0) {
                answered = false;
            } else {
                socklen_t size = sizeof failure;
                // Writable means the connect has finished; SO_ERROR is 0 on success or the reason
                // it failed.
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size);
            }
        }
    }
    close(fd);
    // The system's own ETIMEDOUT is reported like the probe's deadline.
    if (!answered || failure == ETIMEDOUT) {
        probe.answer = PortAnswer::silent;
    } else if (failure == ECONNREFUSED) {
        probe.answer = PortAnswer::refused;
    } else if (failure != 0) {
        probe.answer = PortAnswer::unreachable;
        probe.error = failure;
        probe.reason = std::strerror(failure);
    } else {
        probe.answer = PortAnswer::connected;
    }
    return probe;
}

namespace {

// Set by onStopRequest before the signals are routed; onSignal calls it with no null check.
void (*g_stopHandler)() = nullptr;

void onSignal(int) {
    // The handler may change errno, and the interrupted code may be about to read it.
    const int saved = errno;
    g_stopHandler();
    errno = saved;
}

}  // namespace

void onStopRequest(void (*handler)()) {
    g_stopHandler = handler;
    // sa_flags stays 0, without SA_RESTART, so blocking calls cut short by the stop signal return
    // EINTR.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace toolsys
