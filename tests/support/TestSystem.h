// What the test programs need from the operating system besides sockets, one
// implementation per platform (posix/, win/), chosen by CMake.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace kvtest {

int processId();

// Sets a variable of this process's environment, where the libraries it
// loads read it too.
void setEnvironment(const char* name, const char* value);

// The local broken-down time of `when`.
bool localTime(std::time_t when, std::tm* out);

// The folder the library keeps its day log in, as documented, in UTF-8 with
// its trailing separator: /tmp/ on POSIX systems, the user's temporary
// folder on Windows.
std::string dayLogFolder();

// Whether this process still holds the file at `path` open anywhere: a
// descriptor pointing at it, or on Windows any handle (which then keeps a
// request for sole access from succeeding).
bool fileHeldOpen(const std::string& path);

// Where a test program loads a library that the build made at `builtPath`.
// On Windows that is the file of the same name beside the program, where the
// build puts every test program: a path compiled in on the build machine
// means nothing to Windows.
std::string libraryPath(const char* builtPath);

// The memory this process holds: its address space on POSIX systems (where a
// mapping costs address space before it costs pages), the committed pages on
// Windows (which are charged against the system when they are committed).
std::size_t heldMemory();

// A loaded library: null with the reason in `error` when it cannot be loaded.
void* loadLibrary(const std::string& path, std::string* error);
void* librarySymbol(void* library, const char* name);
void unloadLibrary(void* library);

// For the test watchdog. The first makes this process the one that the
// orphans among its descendants are handed to, where the system has that, so
// that a program whose parent ended before it is still found; the second ends
// every process this one started and every process those started, by their
// IDs, and returns when none is left running.
void adoptOrphanedDescendants();
void endDescendants();

// While it lives, a send on a broken connection that raised the broken-pipe
// signal would end the process, as the signal's default action does in a
// host that never set one. Windows has no such signal: there such a send
// can only fail.
class BrokenPipeEndsTheProcess {
public:
    BrokenPipeEndsTheProcess();
    ~BrokenPipeEndsTheProcess();
    BrokenPipeEndsTheProcess(const BrokenPipeEndsTheProcess&) = delete;
    BrokenPipeEndsTheProcess& operator=(const BrokenPipeEndsTheProcess&) = delete;

private:
    void (*previous_)(int) = nullptr;
};

}  // namespace kvtest
