/*
 * Gives the tests a Windows view of the process: its ID, its environment, local time, the
 * temporary folder holding the day log, and whether a file is held open. It also reports committed
 * memory, loads libraries found beside the program, and ends every process started below it.
 * Descendants come from a Toolhelp process snapshot turned into a parent-to-child map and walked
 * from this process. Each link is checked against start times, since a recorded parent ID may have
 * passed to another process since. endDescendants terminates and waits on each process found, then
 * looks again until a snapshot finds none.
 */
#include "TestSystem.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "WideText.h"

namespace kvtest {

namespace {

using widetext::widen;
using widetext::narrow;

// Asks for the program's own path, doubling the buffer while the answer fills it (a cut-off path
// comes back with a length equal to the size). It keeps everything up to and including the last
// backslash. A failed call gives an empty string, and so does a path with no backslash.
std::wstring programFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

}  // namespace

int processId() {
    return static_cast<int>(::GetCurrentProcessId());
}

// Both copies: the C runtime's, which getenv reads (the library shares the
// system's C runtime with the program), and the process's own.
void setEnvironment(const char* name, const char* value) {
    ::_putenv_s(name, value);
    ::SetEnvironmentVariableA(name, value);
}

bool localTime(std::time_t when, std::tm* out) {
    // The C runtime keeps this buffer per thread.
    const std::tm* local = std::localtime(&when);
    if (local == nullptr) return false;
    *out = *local;
    return true;
}

// GetTempPathW returns the length without the closing NUL, or the size it needs when the buffer is
// too small, so a result above MAX_PATH + 1 means nothing usable was written.
std::string dayLogFolder() {
    wchar_t folder[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH + 1) return {};
    return narrow(std::wstring(folder, n));
}

// Opening with share mode 0 fails with a sharing violation while any handle to the file is open,
// in this process or another; a missing file or any other failure gives false.
bool fileHeldOpen(const std::string& path) {
    HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
    ::CloseHandle(file);
    return false;
}

// Keeps only the file name of the built path, cut after the last slash or backslash (all of it
// when there is none), and looks for it in the program's own folder: "out/lib/x.dll" becomes the
// program folder followed by x.dll.
std::string libraryPath(const char* builtPath) {
    std::string name = builtPath;
    name = name.substr(name.find_last_of("/\\") + 1);
    return narrow(programFolder()) + name;
}

// Walks the address space region by region from address 0, adding the size of each committed
// region; the loop ends when VirtualQuery fails past the highest address it can describe.
std::size_t heldMemory() {
    std::size_t committed = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (const char* at = nullptr;
         ::VirtualQuery(at, &region, sizeof region) == sizeof region && region.RegionSize > 0;
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT) committed += region.RegionSize;
    }
    return committed;
}

void* loadLibrary(const std::string& path, std::string* error) {
    // LoadLibraryW takes the path as UTF-16, so the UTF-8 text is widened first; the error text
    // carries the path and the numeric code from GetLastError.
    HMODULE library = ::LoadLibraryW(widen(path).c_str());
    if (library == nullptr && error != nullptr) {
        *error = "LoadLibraryW(" + path + "): error " + std::to_string(::GetLastError());
    }
    return reinterpret_cast<void*>(library);
}

void* librarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void unloadLibrary(void* library) {
    ::FreeLibrary(static_cast<HMODULE>(library));
}

namespace {

// When a process started, or 0 when it cannot be asked: a process ID on
// Windows is handed out again at once, so a child must have started after
// its parent to be its child.
ULONGLONG startTime(DWORD pid) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    const BOOL known = ::GetProcessTimes(process, &created, &exited, &kernel, &user);
    ::CloseHandle(process);
    // The creation FILETIME, counted in 100-nanosecond steps, is joined into one 64-bit number
    // that compares in time order.
    return known ? (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime : 0;
}

std::vector<DWORD> runningDescendants(DWORD root) {
    std::multimap<DWORD, DWORD> children;  // parent -> child
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return {};
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        // The root's own entry is left out, so it is never reported as a child, even when its
        // parent's ID has passed to one of its descendants.
        if (entry.th32ProcessID != root) children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
    }
    ::CloseHandle(snapshot);
    std::vector<DWORD> found;
    std::vector<DWORD> pending{root};
    while (!pending.empty()) {
        const DWORD parent = pending.back();
        pending.pop_back();
        const ULONGLONG parentStart = startTime(parent);
        auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            // A listed child that started before its parent holds a parent ID that has been
            // reused: with the parent started at 500 and the child at 400, the child and
            // everything below it are skipped. A child whose start cannot be read counts as 0, so
            // it is skipped unless the parent's start is unknown too.
            if (startTime(it->second) < parentStart) continue;
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

}  // namespace

// Windows hands an orphan to nobody: what has lost its parent is not found.
void adoptOrphanedDescendants() {}

void endDescendants() {
    for (int look = 0; look < 500; ++look) {
        const std::vector<DWORD> running = runningDescendants(::GetCurrentProcessId());
        if (running.empty()) return;
        for (DWORD pid : running) {
            // Processes that cannot be opened, such as ones already gone, are skipped. The wait of
            // up to a second for each one to end stands in for a pause between looks, so the next
            // snapshot no longer lists it.
            HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
            if (process == nullptr) continue;
            ::TerminateProcess(process, 1);
            ::WaitForSingleObject(process, 1000);
            ::CloseHandle(process);
        }
    }
}

// Windows raises no SIGPIPE, so there is nothing to set or restore.
BrokenPipeEndsTheProcess::BrokenPipeEndsTheProcess() = default;
BrokenPipeEndsTheProcess::~BrokenPipeEndsTheProcess() = default;

}  // namespace kvtest
