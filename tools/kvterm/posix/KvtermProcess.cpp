/*
 * Starts kvterm as a child with stdin from /dev/null and stdout on a pipe, and reads that pipe one
 * line at a time with a time limit. The constructor spawns the program, then requires its first
 * line to be a Listening line within startLimit; otherwise it stops the child and throws. nextLine
 * keeps any partial line in buffer_ between calls. stop sends SIGTERM, reaps the child once and
 * caches its status, so later calls and the destructor return the same value.
 */
#include "KvtermProcess.h"

#include "KvtermLines.h"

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

namespace kvsoak {

namespace {
constexpr std::size_t kReadChunk = 4096;
}  // namespace

// The read end of the pipe on kvterm's stdout.
struct KvtermProcess::System {
    int output = -1;
};

KvtermProcess::KvtermProcess(const std::string& program, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds startLimit)
    : system_(std::make_unique<System>()) {
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, apart from the dup2 copy on its stdout,
    // which does not carry the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed, or read would never see end of file after kvterm
    // exits.
    close(pipeFds[1]);
    system_->output = pipeFds[0];
    if (spawned != 0) {
        pid_ = -1;
        close(system_->output);
        system_->output = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    // Room for a whole read and what is left of the line before it, so that
    // the buffer does not grow in the middle of the soak's memory figures.
    buffer_.reserve(2 * kReadChunk);
    // This gives nullopt if the time runs out or the pipe closes first, which is reported as "no
    // output".
    auto first = nextLine(startLimit);
    if (!first || kvlines::kindOfLine(*first) != kvlines::LineKind::Listening) {
        stop();
        throw std::runtime_error("kvterm did not start: " + first.value_or("no output"));
    }
}

KvtermProcess::~KvtermProcess() {
    stop();
}

std::optional<std::string> KvtermProcess::nextLine(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || system_->output < 0) return std::nullopt;
        pollfd ready{system_->output, POLLIN, 0};
        int polled = poll(&ready, 1, static_cast<int>(left.count()));
        // A poll timeout or interruption loops back, and the time left is worked out again; once
        // it reaches zero, the next pass returns nullopt.
        if (polled <= 0) continue;
        char chunk[kReadChunk];
        ssize_t got = read(system_->output, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // After end of file, only complete lines still in buffer_ are returned. A trailing piece
        // with no newline is never returned.
        if (got <= 0) {
            close(system_->output);
            system_->output = -1;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

int KvtermProcess::stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (system_->output >= 0) close(system_->output);
    system_->output = -1;
    // A child ended by SIGTERM gives 128 + 15 = 143, and exit(2) gives 2.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

void endKvterm(pid_t pid) noexcept {
    // This only sends the signal; the child is not reaped here.
    kill(pid, SIGTERM);
}

}  // namespace kvsoak
