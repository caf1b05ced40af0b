#include "TestSystem.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace kvtest {

int processId() {
    return static_cast<int>(::getpid());
}

bool localTime(std::time_t when, std::tm* out) {
    return ::localtime_r(&when, out) != nullptr;
}

std::string dayLogFolder() {
    return "/tmp/";
}

bool fileHeldOpen(const std::string& path) {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return false;
    bool held = false;
    while (dirent* e = ::readdir(d)) {
        char link[4096];
        const std::string entry = std::string("/proc/self/fd/") + e->d_name;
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

std::size_t heldMemory() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

void* loadLibrary(const std::string& path, std::string* error) {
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

BrokenPipeEndsTheProcess::BrokenPipeEndsTheProcess() : previous_(std::signal(SIGPIPE, SIG_DFL)) {}

BrokenPipeEndsTheProcess::~BrokenPipeEndsTheProcess() {
    std::signal(SIGPIPE, previous_);
}

}  // namespace kvtest
