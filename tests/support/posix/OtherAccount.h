// A second account of the machine, for the day log's file that several
// accounts share: a child process of the test that gives up root's rights
// for an unprivileged account's. The tests run as root; others skip.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace kvtest {

// "nobody" on Debian. The library never looks an account's name up, so the
// number alone matters.
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;
// An account with no entry in /etc/passwd, which owns what the tests plant
// for the second one.
constexpr uid_t kThirdUid = 54321;
constexpr gid_t kThirdGid = 54321;

inline bool canActAsOtherAccount() {
    return ::geteuid() == 0;
}

// Runs `body` in a forked child as kOtherUid (group kOtherGid, no other
// groups, umask 022) and returns its exit status: what `body` returned, 99
// when the rights could not be given up, 98 when `body` threw, 128 + N when
// signal N ended it, -1 when no child could be made.
inline int runAsOtherAccount(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGid) != 0 || ::setuid(kOtherUid) != 0) {
            ::_exit(99);
        }
        ::umask(022);
        int status = 98;
        try {
            status = body();
        } catch (...) {
        }
        // Nothing of the parent's (GoogleTest's files, atexit handlers) runs twice.
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The command line that runs `argv` as kOtherUid in the same way, for a
// program started with kvtest::run or ChildProcess.
inline std::vector<std::string> asOtherAccount(std::vector<std::string> argv) {
    std::vector<std::string> line = {"setpriv", "--reuid=" + std::to_string(kOtherUid),
                                     "--regid=" + std::to_string(kOtherGid), "--clear-groups",
                                     "--"};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

}  // namespace kvtest
