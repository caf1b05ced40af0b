/*
 * Gives the tests a POSIX view of the process: its ID, its environment, local time, the folder of
 * the day log, which files it holds open, its memory size, shared libraries through dlopen, and
 * the ending of every process started below it. Open files and descendants both come from reading
 * /proc. Descendants are found by building a parent-to-child map and walking it from this process.
 * adoptOrphanedDescendants has to come before the children start, so that a process whose parent
 * ends still links back here. endDescendants then kills them until a scan finds none.
 */
#include "TestSystem.h"

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

namespace kvtest {

int processId() {
    return static_cast<int>(::getpid());
}

void setEnvironment(const char* name, const char* value) {
    ::setenv(name, value, 1);
}

// localtime_r fills the caller's tm, so no buffer is shared between threads; false when the time
// cannot be converted.
bool localTime(std::time_t when, std::tm* out) {
    return ::localtime_r(&when, out) != nullptr;
}

// Ends with a slash so that a file name can be appended directly.
std::string dayLogFolder() {
    return "/tmp/";
}

// Compares the target of each link under /proc/self/fd with `path` as text, so `path` must be the
// absolute, resolved name the kernel reports. Entries such as . and .. are not links: readlink
// fails on them and they are skipped.
bool fileHeldOpen(const std::string& path) {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return false;
    bool held = false;
    while (dirent* e = ::readdir(d)) {
        char link[4096];
        const std::string entry = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not end the text with NUL; one byte is kept spare and the length n marks
        // the end.
        const ssize_t n = ::readlink(entry.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        if (std::string(link, static_cast<std::size_t>(n)) == path) held = true;
    }
    ::closedir(d);
    return held;
}

std::string libraryPath(const char* builtPath) {
    return builtPath;
}

// The line reads like "VmSize:  123456 kB": stoull skips the blanks after the label and stops at "
// kB", so 123456 becomes 126418944 bytes. Gives 0 when no such line is found.
std::size_t heldMemory() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

void* loadLibrary(const std::string& path, std::string* error) {
    // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than at its first
    // call; RTLD_LOCAL keeps the library's symbols out of later loads.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr && error != nullptr) *error = std::string("dlopen: ") + ::dlerror();
    return library;
}

void* librarySymbol(void* library, const char* name) {
    return ::dlsym(library, name);
}

void unloadLibrary(void* library) {
    ::dlclose(library);
}

namespace {

// The processes below `root` that have not ended, from /proc. An ended one
// waiting to be reaped is left out: its children have passed on already.
std::vector<pid_t> runningDescendants(pid_t root) {
    std::multimap<pid_t, std::pair<pid_t, bool>> children;  // parent -> (child, running)
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return {};
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Only all-digit names are processes; the rest of /proc is skipped.
        if (pid <= 0 || *end != '\0') continue;
        const std::string path = std::string("/proc/") + e->d_name + "/stat";
        FILE* stat = std::fopen(path.c_str(), "r");
        if (stat == nullptr) continue;
        char line[1024];
        const bool read = std::fgets(line, sizeof line, stat) != nullptr;
        std::fclose(stat);
        // "PID (NAME) STATE PPID ...": the name may hold blanks and parentheses.
        const char* afterName = read ? std::strrchr(line, ')') : nullptr;
        char state = 0;
        long parent = 0;
        // The last ')' ends the name, so the state and the parent ID follow it. A process whose
        // stat cannot be opened, read or parsed is left out, as is one that ended between the
        // listing and the open.
        if (afterName == nullptr || std::sscanf(afterName + 1, " %c %ld", &state, &parent) != 2) {
            continue;
        }
        children.emplace(static_cast<pid_t>(parent),
                         std::make_pair(static_cast<pid_t>(pid), state != 'Z' && state != 'X'));
    }
    ::closedir(d);
    std::vector<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            pending.push_back(it->second.first);
            // The walk goes on through an ended child too, but only running ones are reported:
            // root 100 with ended child 200 and running grandchild 300 gives {300}.
            if (it->second.second) found.push_back(it->second.first);
        }
    }
    return found;
}

}  // namespace

// As a subreaper, this process is given any descendant whose parent ends, instead of init, so
// runningDescendants still reaches it through parent links.
void adoptOrphanedDescendants() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

void endDescendants() {
    // A process may start another while its parent is being ended: look
    // again until a look finds none, for a few seconds at most.
    for (int look = 0; look < 500; ++look) {
        const std::vector<pid_t> running = runningDescendants(::getpid());
        if (running.empty()) return;
        for (pid_t pid : running) ::kill(pid, SIGKILL);
        // The pause lets killed processes become zombies, which the next look leaves out; 500
        // looks make about five seconds plus the time of the scans.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Puts SIGPIPE back to its default, so a write to a pipe with no reader ends the process; the
// handler in force before is kept and restored by the destructor.
BrokenPipeEndsTheProcess::BrokenPipeEndsTheProcess() : previous_(std::signal(SIGPIPE, SIG_DFL)) {}

BrokenPipeEndsTheProcess::~BrokenPipeEndsTheProcess() {
    std::signal(SIGPIPE, previous_);
}

}  // namespace kvtest
