// A program run as a child process, the way a user runs it: its stdout and
// stderr are collected by a reader thread, so that the child never blocks on
// a full pipe, and a test can wait for a line (kvterm's "listening") instead
// of sleeping. The child is always killed by its PID and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // True once stdout contains `text` (at least `count` times); false if the
    // child ended or the time ran out first.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                       std::size_t count = 1);

    // The exit status, or 128 + signal number for a child killed by a signal.
    // A child still running after `timeout` is killed and nullopt returned.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

    void sendSignal(int signal);

    std::string standardOutput() const;
    std::string standardError() const;

private:
    void readOutput(int outFd, int errFd);
    void reap();

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool outputClosed_ = false;
    std::thread reader_;
};

// Runs a program to its end (at most `timeout`) and returns its status.
struct RunResult {
    std::optional<int> status;
    std::string out;
    std::string err;
};
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace kvtest
