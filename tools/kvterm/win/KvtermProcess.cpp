#include "KvtermProcess.h"

#include "KvtermLines.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "WideText.h"

namespace kvsoak {

namespace {

using widetext::widen;

// Our arguments hold no quotes; a blank needs them around it.
std::wstring quoted(const std::string& argument) {
    const std::wstring wide = widen(argument);
    if (!wide.empty() && wide.find_first_of(L" \t") == std::wstring::npos) return wide;
    return L"\"" + wide + L"\"";
}

// Holds a slim lock for a scope.
class Exclusive {
public:
    explicit Exclusive(SRWLOCK& lock) : lock_(lock) { ::AcquireSRWLockExclusive(&lock_); }
    ~Exclusive() { ::ReleaseSRWLockExclusive(&lock_); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

private:
    SRWLOCK& lock_;
};

}  // namespace

// A pipe has no wait with a time limit: a thread reads kvterm's stdout as it
// comes and hands it over under a lock. The lock is Windows' own slim one:
// the C runtime's mutex makes an event the first time two threads meet in
// it, which may be in the middle of a soak, and the soak would count that
// handle as one the library lost.
struct KvtermProcess::System {
    HANDLE process = nullptr;
    HANDLE output = nullptr;
    std::thread reader;
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE arrived = CONDITION_VARIABLE_INIT;
    std::string incoming;
    bool closed = false;

    void read() {
        char chunk[4096];
        DWORD got = 0;
        while (::ReadFile(output, chunk, sizeof chunk, &got, nullptr) && got > 0) {
            {
                Exclusive hold(lock);
                incoming.append(chunk, got);
            }
            ::WakeAllConditionVariable(&arrived);
        }
        {
            Exclusive hold(lock);
            closed = true;
        }
        ::WakeAllConditionVariable(&arrived);
    }
};

KvtermProcess::KvtermProcess(const std::string& program, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds startLimit)
    : system_(std::make_unique<System>()) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 65536)) {
        throw std::runtime_error("cannot make a pipe: error " + std::to_string(::GetLastError()));
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nullInput = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr);
    std::wstring line = quoted(program);
    for (const std::string& argument : arguments) line += L" " + quoted(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullInput;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION started{};
    const BOOL created = ::CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr,
                                          TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                                          &started);
    const DWORD error = ::GetLastError();
    ::CloseHandle(writeEnd);
    if (nullInput != INVALID_HANDLE_VALUE) ::CloseHandle(nullInput);
    if (!created) {
        ::CloseHandle(readEnd);
        throw std::runtime_error("cannot start " + program + ": error " + std::to_string(error));
    }
    ::CloseHandle(started.hThread);
    system_->process = started.hProcess;
    system_->output = readEnd;
    pid_ = static_cast<pid_t>(started.dwProcessId);
    system_->reader = std::thread([system = system_.get()] { system->read(); });
    // Room for a whole read and what is left of the line before it, so that
    // the buffer does not grow in the middle of the soak's memory figures.
    buffer_.reserve(2 * 4096);
    system_->incoming.reserve(2 * 4096);
    auto first = nextLine(startLimit);
    if (!first || kvlines::kindOfLine(*first) != kvlines::LineKind::Listening) {
        stop();
        throw std::runtime_error("kvterm did not start: " + first.value_or("no output"));
    }
}

KvtermProcess::~KvtermProcess() {
    stop();
}

std::optional<std::string> KvtermProcess::nextLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        Exclusive hold(system_->lock);
        while (system_->incoming.empty() && !system_->closed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const auto wait = static_cast<DWORD>(std::min<long long>(left.count(), 60000));
            if (!::SleepConditionVariableSRW(&system_->arrived, &system_->lock, wait, 0) &&
                ::GetLastError() != ERROR_TIMEOUT) {
                break;
            }
        }
        if (system_->incoming.empty()) return std::nullopt;  // the time is up, or closed
        buffer_ += system_->incoming;
        system_->incoming.clear();
    }
}

int KvtermProcess::stop() {
    if (system_->process == nullptr) return status_;
    // kvterm has no console of ours to get Ctrl+C from: it is ended, and its
    // output pipe closes with it.
    ::TerminateProcess(system_->process, 0);
    ::WaitForSingleObject(system_->process, INFINITE);
    if (system_->reader.joinable()) system_->reader.join();
    ::CloseHandle(system_->process);
    ::CloseHandle(system_->output);
    system_->process = nullptr;
    system_->output = nullptr;
    pid_ = -1;
    status_ = 0;
    return status_;
}

void endKvterm(pid_t pid) noexcept {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return;
    ::TerminateProcess(process, 0);
    ::CloseHandle(process);
}

}  // namespace kvsoak
