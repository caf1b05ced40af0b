// kvterm as a child process of the soak: started without a shell, its stdout
// read line by line with a time limit, stopped by its PID. One implementation
// per platform (posix/, win/).
#pragma once

#include <sys/types.h>

#include <memory>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kvsoak {

class KvtermProcess {
public:
    // Starts `program` with `arguments` and waits up to `startLimit` for its
    // "listening" line; throws when it does not come.
    KvtermProcess(const std::string& program, const std::vector<std::string>& arguments,
                  std::chrono::milliseconds startLimit);
    ~KvtermProcess();
    KvtermProcess(const KvtermProcess&) = delete;
    KvtermProcess& operator=(const KvtermProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line kvterm printed, or nothing when it printed none in time.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout);

    // Stops kvterm by its PID; its exit status (0 after SIGTERM; on Windows,
    // where it is ended, 0 as well).
    int stop();

private:
    struct System;  // what the platform keeps of the child
    std::unique_ptr<System> system_;
    pid_t pid_ = -1;
    int status_ = 0;
    std::string buffer_;
};

// Ends the kvterm with process id `pid` at once, from a thread that gives up
// on the soak (its object may be in use elsewhere).
void endKvterm(pid_t pid) noexcept;

}  // namespace kvsoak
