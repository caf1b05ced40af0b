#include "ExternalProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvhost {

namespace {

using Clock = std::chrono::steady_clock;

std::string lastLine(const std::string& text) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return {};
    std::size_t start = text.find_last_of('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end - start + 1);
}

// Reads what is there without waiting; false once the writer has closed.
bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

}  // namespace

std::string formatLimit(std::chrono::milliseconds limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000);
    return text;
}

std::string ProgramRun::summary() const {
    if (!started) return error;
    std::string line = lastLine(err);
    if (line.empty()) line = lastLine(out);
    if (!finished) {
        std::string timeOut = "did not end within " + formatLimit(limit);
        return line.empty() ? timeOut : timeOut + " (its last line: \"" + line + "\")";
    }
    if (!line.empty()) return line;
    if (signal != 0) return std::string("ended by signal ") + std::to_string(signal);
    return "exit status " + std::to_string(exitStatus);
}

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

ProgramRun runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    ProgramRun run;
    run.limit = limit;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        run.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return run;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        run.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        close(outPipe[0]);
        close(outPipe[1]);
        return run;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    rlimit files{};
    int highest = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                      ? static_cast<int>(files.rlim_cur)
                      : 65536;

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on. The library's socket and
        // anything else kvhost holds must not reach adb's server, which
        // outlives this run.
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0 || dup2(outPipe[1], STDOUT_FILENO) < 0 ||
            dup2(errPipe[1], STDERR_FILENO) < 0) {
            _exit(127);
        }
        for (int fd = STDERR_FILENO + 1; fd < highest; ++fd) close(fd);
        execv(args[0], args.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        run.error = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
        close(outPipe[0]);
        close(errPipe[0]);
        return run;
    }
    run.started = true;
    fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

    const Clock::time_point deadline = Clock::now() + limit;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int status = 0;
    for (;;) {
        pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            run.finished = true;
            break;
        }
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        // Short waits: the child's end shows in waitpid, not in the pipes.
        poll(fds, 2, 50);
        for (pollfd& entry : fds) {
            if (entry.fd >= 0 && entry.revents != 0) {
                if (!drain(entry.fd, entry.fd == outPipe[0] ? run.out : run.err)) entry.fd = -1;
            }
        }
    }
    drain(outPipe[0], run.out);
    drain(errPipe[0], run.err);
    close(outPipe[0]);
    close(errPipe[0]);
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

}  // namespace kvhost
