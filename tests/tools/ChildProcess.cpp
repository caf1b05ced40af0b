/*
 * Starts a program found on PATH, with stdin from /dev/null and stdout and stderr each on a pipe,
 * and collects both in memory. A reader thread polls the two pipes, appends to out_ and err_ under
 * mutex_, and wakes changed_ on each change. waitForOutput and waitForExit sleep on that
 * condition. The closing of both pipes stands for the end of the program: waitForExit then reaps
 * it, or kills and reaps it when time runs out. The destructor kills a child not yet reaped and
 * then joins the reader.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kvtest {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child; the dup2 actions give it copies on 1 and 2
    // without the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must be closed, or the reader would never see the end of output;
    // from here on only the child and what it starts hold them.
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }
    // The reader owns the two read ends and closes each one when it ends.
    reader_ = std::thread(&ChildProcess::readOutput, this, outPipe[0], errPipe[0]);
}

ChildProcess::~ChildProcess() {
    // The kill must come before the join: the reader only returns once the pipes close.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        reap();
    }
    if (reader_.joinable()) reader_.join();
}

void ChildProcess::readOutput(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe (fd -1) is ignored by poll and skipped here; a hang-up shows up as a
            // read of 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            // An interrupted read is retried after the next poll.
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            // End of file or a read error closes that pipe; the loop ends when both are closed.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            }
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    outputClosed_ = true;
    changed_.notify_all();
}

// Searches stdout only and counts overlapping matches, since each search resumes one byte on: "aa"
// is found twice in "aaa". The wait ends early once output closes. The result is checked again
// afterwards, so text that arrived at the deadline still counts.
bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                                 std::size_t count) {
    auto seen = [&] {
        std::size_t found = 0;
        for (std::size_t at = out_.find(text); at != std::string::npos && found < count;
             at = out_.find(text, at + 1)) {
            ++found;
        }
        return found >= count;
    };
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return seen() || outputClosed_; });
    return seen();
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    // A status already taken is returned at once, so waitpid is never called twice for the same
    // child.
    if (status_) return status_;
    bool closed;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        closed = changed_.wait_for(lock, timeout, [&] { return outputClosed_; });
    }
    // On timeout the child is killed and reaped, so status_ is set and the destructor does not
    // kill it again.
    if (!closed) {
        kill(pid_, SIGKILL);
        reap();
        return std::nullopt;
    }
    reap();
    return status_;
}

void ChildProcess::reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported as 128 plus its number: SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::sendSignal(int signal) {
    // No signal is sent once the child is reaped, since its PID may then belong to another
    // process.
    if (pid_ > 0 && !status_) kill(pid_, signal);
}

std::string ChildProcess::standardOutput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string ChildProcess::standardError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

// The output is copied right after the wait, so after a timeout it holds only what the reader had
// read by then.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    ChildProcess child(argv);
    RunResult result;
    result.status = child.waitForExit(timeout);
    result.out = child.standardOutput();
    result.err = child.standardError();
    return result;
}

}  // namespace kvtest
