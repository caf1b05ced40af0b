#include "RunCommand.h"

#include <windows.h>

#include <string>
#include <vector>

namespace {

// What Windows' command interpreter reports for a command it cannot find.
constexpr int kNotFound = 9009;
// The program was found but could not be started.
constexpr int kNotStarted = -1;

std::wstring widen(const char* text) {
    // The command lines are the component's own ASCII texts.
    std::wstring wide;
    for (const char* p = text; *p != 0; ++p) wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return wide;
}

// The program's file, looked up on PATH alone: neither the host's own folder
// nor the current folder may supply a program of the same name.
std::wstring findOnSearchPath(const std::wstring& program) {
    const DWORD pathSize = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (pathSize == 0) return {};
    std::vector<wchar_t> path(pathSize);
    if (::GetEnvironmentVariableW(L"PATH", path.data(), pathSize) == 0) return {};
    std::vector<wchar_t> found(MAX_PATH);
    for (;;) {
        const DWORD n = ::SearchPathW(path.data(), program.c_str(), L".exe",
                                      static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (n == 0) return {};
        if (n < found.size()) break;
        found.resize(n + 1);
    }
    const DWORD attributes = ::GetFileAttributesW(found.data());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {};
    }
    return found.data();
}

}  // namespace

int runCommandLine(const char* commandLine) noexcept {
    try {
        std::wstring line = widen(commandLine);
        const std::wstring program = line.substr(0, line.find(L' '));
        const std::wstring file = findOnSearchPath(program);
        if (file.empty()) return kNotFound;

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        // No console window: nothing flashes on the user's desktop. No
        // handles inherited: the child gets none of the host's files or sockets.
        if (!::CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, FALSE,
                              CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
            return kNotStarted;
        }
        ::CloseHandle(process.hThread);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        DWORD exitCode = 0;
        const BOOL known = ::GetExitCodeProcess(process.hProcess, &exitCode);
        ::CloseHandle(process.hProcess);
        return known ? static_cast<int>(exitCode) : kNotStarted;
    } catch (...) {
        return kNotStarted;
    }
}
