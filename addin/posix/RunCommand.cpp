#include "RunCommand.h"

#include <fcntl.h>
#include <locale.h>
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
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Linux 5.9; the number is the same on every architecture the library is
// built for, and headers older than the kernel may lack it.
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace runcmd {

namespace {

using Clock = std::chrono::steady_clock;

// What the shell reports for a program it cannot find, as system() did.
constexpr int kNotFoundStatus = 127 << 8;

// The kernel's signal set: 64 signals, where the C library's sigset_t holds
// 1024.
constexpr std::size_t kKernelSignalSetBytes = _NSIG / 8;

// The record rt_sigaction takes, which is not the C library's struct
// sigaction.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned char mask[kKernelSignalSetBytes];
};
#else
#error "the kernel's struct sigaction for this architecture is not known here"
#endif

// The head of one record of getdents64; the name follows it, NUL-terminated.
struct DirectoryEntry {
    std::uint64_t inode;
    std::int64_t next;
    unsigned short size;
    unsigned char type;
};
constexpr std::size_t kDirectoryEntryName = offsetof(DirectoryEntry, type) + 1;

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

// The system's own words for an error number, in English whatever locale the
// host has set (the day log is read by people who search for them), and the
// number itself.
std::string describeError(int error) {
    static const locale_t plain = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    std::string text = plain != static_cast<locale_t>(nullptr) ? strerror_l(error, plain) : "";
    if (!text.empty()) text += " ";
    return text + "(errno " + std::to_string(error) + ")";
}

// What the child needs, all made before it exists: it shares the caller's
// memory, so it allocates nothing, takes no lock and calls no function of the
// C library that could (only system calls, most of them made directly, so
// that none is a cancellation point acting on the caller's thread).
struct ChildPlan {
    const char* file = nullptr;
    char* const* argv = nullptr;
    int outFd = -1;  // -1: the null device
    int errFd = -1;
    bool closeRange = true;
    int highestFd = 65536;  // what the last resort closes up to
    // Written by the child when the program cannot be started.
    volatile int failure = 0;
    const char* volatile failedStep = nullptr;
};

long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    return syscall(number, a, b, c, d);
}

[[noreturn]] void failChild(ChildPlan* plan, const char* step) {
    plan->failure = errno != 0 ? errno : EINVAL;
    plan->failedStep = step;
    _exit(127);
}

// Closes every descriptor from `first` on, by the kernel's list of them.
// Closing while listing is safe: the list is kept by descriptor number.
bool closeListed(int first) {
    const int dir = static_cast<int>(sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0) return false;
    alignas(DirectoryEntry) char buffer[2048];
    for (;;) {
        const long got = sys(SYS_getdents64, dir, reinterpret_cast<long>(buffer), sizeof buffer);
        if (got <= 0) {
            sys(SYS_close, dir);
            return got == 0;
        }
        for (long at = 0; at < got;) {
            const char* digit = buffer + at + kDirectoryEntryName;
            at += reinterpret_cast<const DirectoryEntry*>(buffer + at)->size;
            if (*digit < '0' || *digit > '9') continue;
            long fd = 0;
            for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
            if (fd >= first && fd != dir) sys(SYS_close, fd);
        }
    }
}

// Closes every descriptor from `first` on: one call where the kernel has
// close_range (Linux 5.9), else by /proc's list, else one close per number.
void closeFrom(const ChildPlan* plan, int first) {
    if (plan->closeRange && sys(SYS_close_range, first, ~0u, 0) == 0) return;
    if (closeListed(first)) return;
    for (int fd = first; fd < plan->highestFd; ++fd) sys(SYS_close, fd);
}

// The child shares the caller's memory: a handler of the host's run here
// would act on the host's data. Each handled signal goes back to its default
// while all are still blocked, as the C library's own spawn does.
void dropSignalHandlers() {
    for (int signal = 1; signal < _NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        KernelSignalAction present;
        if (sys(SYS_rt_sigaction, signal, 0, reinterpret_cast<long>(&present),
                kKernelSignalSetBytes) != 0) {
            continue;
        }
        if (present.handler == SIG_DFL || present.handler == SIG_IGN) continue;
        KernelSignalAction byDefault;
        std::memset(&byDefault, 0, sizeof byDefault);
        byDefault.handler = SIG_DFL;
        sys(SYS_rt_sigaction, signal, reinterpret_cast<long>(&byDefault), 0, kKernelSignalSetBytes);
    }
}

[[noreturn]] __attribute__((noinline)) void becomeProgram(ChildPlan* plan) {
    dropSignalHandlers();
    unsigned char none[kKernelSignalSetBytes];
    std::memset(none, 0, sizeof none);
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(none), 0, sizeof none);
    // A group of its own, so that a program that runs past its limit is
    // ended with whatever it started.
    sys(SYS_setpgid, 0, 0);

    // With the host's 0 to 2 closed, any of these may have a number from 0
    // to 2 itself: each is first moved above them, so that putting one in
    // place neither lands on itself (keeping close-on-exec) nor replaces
    // another that is still to be placed.
    const int nullDevice = static_cast<int>(
        sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDWR | O_CLOEXEC));
    if (nullDevice < 0) failChild(plan, "cannot open /dev/null");
    int streams[3] = {nullDevice, plan->outFd >= 0 ? plan->outFd : nullDevice,
                      plan->errFd >= 0 ? plan->errFd : nullDevice};
    for (int i = 0; i < 3; ++i) {
        const int low = streams[i];
        if (low > STDERR_FILENO) continue;
        const int moved = static_cast<int>(sys(SYS_fcntl, low, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (moved < 0) failChild(plan, "cannot set its standard streams");
        for (int& stream : streams) {
            if (stream == low) stream = moved;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (sys(SYS_dup3, streams[i], i, 0) < 0) failChild(plan, "cannot set its standard streams");
    }
    // Nothing the caller holds (the host's files and sockets) reaches the
    // program, or adb's server, which outlives it.
    closeFrom(plan, STDERR_FILENO + 1);
    execve(plan->file, plan->argv, environ);
    failChild(plan, nullptr);
}

// Apart, so that the frame the child borrows holds nothing the caller keeps.
__attribute__((noinline)) pid_t startChild(ChildPlan* plan) {
    const pid_t pid = vfork();
    if (pid == 0) becomeProgram(plan);
    return pid;
}

void endGroup(pid_t pid) {
    // The program's own children (a shell's, a script's) go with it; adb's
    // server puts itself in a session of its own and stays.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

// Waits for the child to be reaped, at most `limitMs`: false if it is still
// there. Reaped by someone else (a host that ignores SIGCHLD) counts as gone,
// with its status lost.
bool reapWithin(pid_t pid, unsigned long limitMs, int* status) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    int stepMs = 1;
    for (;;) {
        const pid_t reaped = waitpid(pid, status, WNOHANG);
        if (reaped == pid) return true;
        if (reaped < 0 && errno != EINTR) {
            *status = -1;
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        poll(nullptr, 0, static_cast<int>(std::min<long long>(stepMs, left.count())));
        stepMs = std::min(stepMs * 2, 50);
    }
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
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args[0] = const_cast<char*>(file.c_str());
        args.push_back(nullptr);
        Pipe out;
        Pipe err;
        if (output != nullptr && (!out.open() || !err.open())) {
            outcome.error = "cannot make a pipe: " + describeError(errno);
            return outcome;
        }

        ChildPlan plan;
        plan.file = file.c_str();
        plan.argv = args.data();
        plan.outFd = out.ends[1];
        plan.errFd = err.ends[1];
        // Descriptors above the present limit may be left from a higher one;
        // without close_range and /proc the hard limit is the best bound
        // there is (the kernel's default ceiling at most, so that the loop
        // stays short).
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
            const rlim_t bound = std::max(files.rlim_cur, files.rlim_max);
            plan.highestFd = static_cast<int>(std::min<rlim_t>(bound, 1 << 20));
        }
#ifdef KV_TEST_SEAMS
        // Test builds only: the paths a kernel before 5.9 takes.
        if (std::getenv("KV_TEST_NO_CLOSE_RANGE") != nullptr) plan.closeRange = false;
#endif

        // Every signal, the C library's own included, stays blocked while the
        // child borrows this thread's memory and stack.
        unsigned char all[kKernelSignalSetBytes];
        unsigned char saved[kKernelSignalSetBytes];
        std::memset(all, 0xff, sizeof all);
        const bool blocked = syscall(SYS_rt_sigprocmask, SIG_SETMASK, all, saved, sizeof all) == 0;
        const pid_t pid = startChild(&plan);
        const int startError = errno;
        if (blocked) syscall(SYS_rt_sigprocmask, SIG_SETMASK, saved, nullptr, sizeof saved);
        out.closeEnd(1);
        err.closeEnd(1);
        if (pid < 0) {
            outcome.error = "cannot start " + file + ": " + describeError(startError);
            return outcome;
        }
        // vfork returns once the child has called exec or given up.
        if (plan.failure != 0) {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            const char* step = plan.failedStep;
            outcome.error = "cannot start " + file + ": " + (step != nullptr ? step + std::string(": ") : "") +
                            describeError(plan.failure);
            return outcome;
        }
        // Where vfork is a plain fork (an emulator's), the group must exist
        // before a kill at the limit may need it.
        setpgid(pid, pid);
        outcome.started = true;
        outcome.processId = static_cast<unsigned long>(pid);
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
                // Reaped by someone else (a host that ignores SIGCHLD, or
                // whose handler waits for any child): it has ended, and its
                // status is lost. Waiting on would only run into the limit.
                outcome.ended = true;
                outcome.reapedElsewhere = errno == ECHILD;
                status = -1;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now());
            if (left.count() <= 0) {
                endGroup(pid);
                if (!reapWithin(pid, kEndedProgramWaitMs, &status)) {
                    outcome.leftBehind = true;
                    status = -1;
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
