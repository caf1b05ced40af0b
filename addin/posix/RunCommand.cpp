#include "RunCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace runcmd {

namespace {

using Clock = std::chrono::steady_clock;

// What the shell reports for a program it cannot find, as system() did.
constexpr int kNotFoundStatus = 127 << 8;

// Reads what is there without waiting; false once the writer has closed.
bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

class Pipe {
public:
    ~Pipe() { closeBoth(); }
    bool open() { return pipe2(ends, O_CLOEXEC) == 0; }
    void closeEnd(int which) {
        if (ends[which] >= 0) close(ends[which]);
        ends[which] = -1;
    }
    void closeBoth() {
        closeEnd(0);
        closeEnd(1);
    }
    int ends[2] = {-1, -1};
};

// Closes every descriptor from `first` on; async-signal-safe. One call where
// the kernel has close_range (Linux 5.9), else one close per number up to
// `highest`.
void closeFrom(int first, int highest) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
#endif
    for (int fd = first; fd < highest; ++fd) close(fd);
}

void endGroup(pid_t pid) {
    // The program's own children (a shell's, a script's) go with it; adb's
    // server puts itself in a session of its own and stays.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

}  // namespace

std::string findOnSearchPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/" + program;
            struct stat info;
            if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

Outcome run(const std::vector<std::string>& argv, unsigned long limitMs, Output* output) noexcept {
    Outcome outcome;
    try {
        if (argv.empty()) {
            outcome.error = "no program";
            return outcome;
        }
        const std::string file =
            argv[0].find('/') == std::string::npos ? findOnSearchPath(argv[0]) : argv[0];
        if (file.empty()) {
            outcome.status = kNotFoundStatus;
            outcome.error = argv[0] + " not found on PATH";
            return outcome;
        }
        // Everything the child needs is made before the fork: between fork and
        // exec a multithreaded process may only make async-signal-safe calls.
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args[0] = const_cast<char*>(file.c_str());
        args.push_back(nullptr);
        rlimit files{};
        const int highest = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                                ? static_cast<int>(files.rlim_cur)
                                : 65536;
        Pipe out;
        Pipe err;
        if (output != nullptr && (!out.open() || !err.open())) {
            outcome.error = std::string("cannot make a pipe: ") + std::strerror(errno);
            return outcome;
        }
        const int nullInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int nullOutput = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const int toOut = output != nullptr ? out.ends[1] : nullOutput;
        const int toErr = output != nullptr ? err.ends[1] : nullOutput;

        const pid_t pid = fork();
        if (pid == 0) {
            // A group of its own, so that a program that runs past its limit
            // is ended with whatever it started. Nothing the caller holds
            // (the host's files and sockets) reaches the program, or adb's
            // server, which outlives it.
            setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (nullInput < 0 || toOut < 0 || toErr < 0 || dup2(nullInput, STDIN_FILENO) < 0 ||
                dup2(toOut, STDOUT_FILENO) < 0 || dup2(toErr, STDERR_FILENO) < 0) {
                _exit(127);
            }
            closeFrom(STDERR_FILENO + 1, highest);
            execv(args[0], args.data());
            _exit(127);
        }
        const int startError = errno;
        if (nullInput >= 0) close(nullInput);
        if (nullOutput >= 0) close(nullOutput);
        out.closeEnd(1);
        err.closeEnd(1);
        if (pid < 0) {
            outcome.error = "cannot start " + file + ": " + std::strerror(startError);
            return outcome;
        }
        // Also here: the group must exist before a kill at the limit may need it.
        setpgid(pid, pid);
        outcome.started = true;
        if (output != nullptr) {
            // FIONBIO, not fcntl: 32-bit glibc 2.28 and later would bind fcntl
            // to a version that older systems lack.
            int on = 1;
            ioctl(out.ends[0], FIONBIO, &on);
            ioctl(err.ends[0], FIONBIO, &on);
        }

        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        pollfd fds[2] = {{out.ends[0], POLLIN, 0}, {err.ends[0], POLLIN, 0}};
        int status = 0;
        // Short waits first: most commands end within milliseconds.
        int stepMs = 1;
        for (;;) {
            const pid_t ended = waitpid(pid, &status, WNOHANG);
            if (ended == pid) {
                outcome.ended = true;
                break;
            }
            if (ended < 0 && errno != EINTR) {
                // Reaped by someone else (a host that ignores SIGCHLD): its
                // status is lost.
                outcome.ended = true;
                status = -1;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now());
            if (left.count() <= 0) {
                endGroup(pid);
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            const int waitMs = static_cast<int>(std::min<long long>(stepMs, left.count()));
            stepMs = std::min(stepMs * 2, 50);
            // The program's end shows in waitpid, not in the pipes.
            if (output == nullptr) {
                poll(nullptr, 0, waitMs);
                continue;
            }
            poll(fds, 2, waitMs);
            for (pollfd& entry : fds) {
                if (entry.fd >= 0 && entry.revents != 0) {
                    if (!drain(entry.fd, entry.fd == out.ends[0] ? output->out : output->err)) {
                        entry.fd = -1;
                    }
                }
            }
        }
        if (output != nullptr) {
            drain(out.ends[0], output->out);
            drain(err.ends[0], output->err);
        }
        outcome.status = status;
        // Also for a program ended at its limit: the signal shows how.
        if (status != -1) {
            if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
        }
        return outcome;
    } catch (...) {
        outcome.error = "out of memory";
        return outcome;
    }
}

}  // namespace runcmd
