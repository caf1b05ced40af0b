#include "RunCommand.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "WideText.h"

namespace runcmd {

namespace {

using widetext::widen;
using widetext::narrow;
using widetext::isAbsolute;

using Clock = std::chrono::steady_clock;

// What Windows' command interpreter reports for a command it cannot find.
constexpr int kNotFoundStatus = 9009;

std::wstring quoted(const std::wstring& argument) {
    // Our arguments hold no quotes; a blank (a folder under Program Files)
    // needs them around it.
    if (!argument.empty() && argument.find_first_of(L" \t") == std::wstring::npos) return argument;
    return L"\"" + argument + L"\"";
}

class Handle {
public:
    Handle() = default;
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset(HANDLE value = nullptr) {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
        handle = value;
    }
    HANDLE handle = nullptr;
};

// Reads what the pipe holds without waiting for more.
void drain(HANDLE pipe, std::string& into) {
    if (pipe == nullptr) return;
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
            return;
        }
        char buffer[4096];
        DWORD got = 0;
        if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) ||
            got == 0) {
            return;
        }
        into.append(buffer, got);
    }
}

}  // namespace

// Each folder of PATH alone, in order: neither the host's own folder nor the
// current folder may supply a program of the same name, as SearchPathW's
// and CreateProcessW's own searches would let them.
std::string findOnSearchPath(const std::string& program) {
    const DWORD pathSize = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (pathSize == 0) return {};
    std::vector<wchar_t> path(pathSize);
    if (::GetEnvironmentVariableW(L"PATH", path.data(), pathSize) == 0) return {};
    std::wstring name = widen(program);
    if (name.size() < 4 || ::lstrcmpiW(name.c_str() + name.size() - 4, L".exe") != 0) name += L".exe";
    const std::wstring folders(path.data());
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = folders.find(L';', start);
        std::wstring folder = folders.substr(start, end == std::wstring::npos ? end : end - start);
        // Folders with blanks may be quoted in PATH.
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
            folder = folder.substr(1, folder.size() - 2);
        }
        if (isAbsolute(folder)) {
            if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
            const std::wstring candidate = folder + name;
            const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                return narrow(candidate);
            }
        }
        if (end == std::wstring::npos) return {};
        start = end + 1;
    }
}

Outcome run(const std::vector<std::string>& argv, unsigned long limitMs, Output* output) noexcept {
    Outcome outcome;
    try {
        if (argv.empty()) {
            outcome.error = "no program";
            return outcome;
        }
        const std::string file = argv[0].find_first_of("\\/") == std::string::npos
                                     ? findOnSearchPath(argv[0])
                                     : argv[0];
        if (file.empty()) {
            outcome.status = kNotFoundStatus;
            outcome.error = argv[0] + " not found on PATH";
            return outcome;
        }
        // The command line starts with the program as it was named ("adb
        // forward ..."), as a command typed in a console does.
        std::wstring line = quoted(widen(argv[0]));
        for (std::size_t i = 1; i < argv.size(); ++i) line += L" " + quoted(widen(argv[i]));

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup.StartupInfo;
        Handle outRead, outWrite, errRead, errWrite, nullInput;
        std::vector<unsigned char> attributeBuffer;
        HANDLE inherited[3] = {};
        BOOL inherit = FALSE;
        DWORD flags = CREATE_NO_WINDOW;
        if (output != nullptr) {
            // Only the three standard handles are inherited, named in a list;
            // nothing else the caller holds reaches the program.
            SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
            if (!::CreatePipe(&outRead.handle, &outWrite.handle, &inheritable, 65536) ||
                !::CreatePipe(&errRead.handle, &errWrite.handle, &inheritable, 65536)) {
                outcome.error = "cannot make a pipe";
                return outcome;
            }
            ::SetHandleInformation(outRead.handle, HANDLE_FLAG_INHERIT, 0);
            ::SetHandleInformation(errRead.handle, HANDLE_FLAG_INHERIT, 0);
            nullInput.reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inheritable, OPEN_EXISTING, 0, nullptr));
            startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
            startup.StartupInfo.hStdInput = nullInput.handle;
            startup.StartupInfo.hStdOutput = outWrite.handle;
            startup.StartupInfo.hStdError = errWrite.handle;
            inherited[0] = nullInput.handle;
            inherited[1] = outWrite.handle;
            inherited[2] = errWrite.handle;
            SIZE_T size = 0;
            ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
            attributeBuffer.resize(size);
            auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
            if (::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                            sizeof inherited, nullptr, nullptr)) {
                startup.lpAttributeList = list;
                flags |= EXTENDED_STARTUPINFO_PRESENT;
            }
            inherit = TRUE;
        }
        PROCESS_INFORMATION process{};
        // No console window: nothing flashes on the user's desktop. Without
        // output wanted, no handles are inherited at all.
        const BOOL created = ::CreateProcessW(widen(file).c_str(), line.data(), nullptr, nullptr,
                                              inherit, flags, nullptr, nullptr,
                                              &startup.StartupInfo, &process);
        if (startup.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
        outWrite.reset();
        errWrite.reset();
        nullInput.reset();
        if (!created) {
            outcome.error = "cannot start " + file + ": error " + std::to_string(::GetLastError());
            return outcome;
        }
        ::CloseHandle(process.hThread);
        Handle processHandle;
        processHandle.reset(process.hProcess);
        outcome.started = true;
        outcome.processId = process.dwProcessId;

        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // With output wanted the pipes are read meanwhile, so that a
            // talkative program never waits on a full pipe.
            const DWORD waitMs = left.count() <= 0 ? 0
                                 : output != nullptr
                                     ? static_cast<DWORD>(std::min<long long>(left.count(), 20))
                                     : static_cast<DWORD>(left.count());
            const DWORD waited = ::WaitForSingleObject(process.hProcess, waitMs);
            const DWORD waitError = waited == WAIT_FAILED ? ::GetLastError() : 0;
            if (output != nullptr) {
                drain(outRead.handle, output->out);
                drain(errRead.handle, output->err);
            }
            if (waited == WAIT_OBJECT_0) {
                outcome.ended = true;
                break;
            }
            if (waited != WAIT_TIMEOUT || left.count() <= 0) {
                // A wait that failed is no time-out: the log must not say so.
                if (waited != WAIT_TIMEOUT) {
                    outcome.error = "cannot wait for it: " +
                                    (waited == WAIT_FAILED ? "error " + std::to_string(waitError)
                                                           : "wait result " + std::to_string(waited));
                }
                ::TerminateProcess(process.hProcess, 1);
                outcome.leftBehind =
                    ::WaitForSingleObject(process.hProcess, kEndedProgramWaitMs) != WAIT_OBJECT_0;
                break;
            }
        }
        DWORD exitCode = 0;
        if (outcome.ended && ::GetExitCodeProcess(process.hProcess, &exitCode)) {
            outcome.exitCode = static_cast<int>(exitCode);
            outcome.status = static_cast<int>(exitCode);
        }
        return outcome;
    } catch (...) {
        outcome.error = "out of memory";
        return outcome;
    }
}

}  // namespace runcmd
