#include "TestSystem.h"

#include <windows.h>

#include <string>

namespace kvtest {

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n,
                          nullptr, nullptr);
    return bytes;
}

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

bool localTime(std::time_t when, std::tm* out) {
    // The C runtime keeps this buffer per thread.
    const std::tm* local = std::localtime(&when);
    if (local == nullptr) return false;
    *out = *local;
    return true;
}

std::string dayLogFolder() {
    wchar_t folder[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH + 1) return {};
    return narrow(std::wstring(folder, n));
}

bool fileHeldOpen(const std::string& path) {
    HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
    ::CloseHandle(file);
    return false;
}

std::string libraryPath(const char* builtPath) {
    std::string name = builtPath;
    name = name.substr(name.find_last_of("/\\") + 1);
    return narrow(programFolder()) + name;
}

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

BrokenPipeEndsTheProcess::BrokenPipeEndsTheProcess() = default;
BrokenPipeEndsTheProcess::~BrokenPipeEndsTheProcess() = default;

}  // namespace kvtest
