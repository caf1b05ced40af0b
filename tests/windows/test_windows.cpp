// What only Windows has, through the built DLL under wine: adb run for the
// USB route from the search path without a console window, the day log in
// the user's temporary folder and written by several processes, SetLocale
// against the C runtime the host shares with the component, and the link
// options on the component's own connection. The program runs in a network
// namespace of its own (in-netns-wine.sh), where 127.0.0.1:9004 belongs to
// the USB tests alone.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "DayLogName.h"
#include "Fixture.h"
#include "RunCommand.h"
#include "TerminalPeer.h"
#include "TestSystem.h"

using namespace kvtest;

namespace {

namespace fs = std::filesystem;

constexpr long kOpen = 5;
constexpr long kClose = 6;

std::string utf8Of(const std::wstring& text) {
    return fs::path(text).u8string();
}

fs::path programFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(std::wstring(path, n)).parent_path();
}

std::string readBytes(const fs::path& file, std::size_t from = 0) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(from));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t sizeOf(const fs::path& file) {
    std::error_code missing;
    const auto size = fs::file_size(file, missing);
    return missing ? 0 : static_cast<std::size_t>(size);
}

// The lines of `bytes`, each without its LF; a last line without one is kept.
std::vector<std::string> splitLines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(start));
            break;
        }
        lines.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// "YYYY-MM-DD HH:MM:SS": the stamp of every day-log line on every platform.
bool isStamp(const std::string& text) {
    static const char kPattern[] = "####-##-## ##:##:##";
    if (text.size() != sizeof kPattern - 1) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kPattern[i] == '#' ? !digit : text[i] != kPattern[i]) return false;
    }
    return true;
}

// The body of a whole day-log line ("<stamp>\t<body>"), or why it is not one.
bool bodyOf(const std::string& line, std::string* body) {
    if (line.size() < 20 || !isStamp(line.substr(0, 19)) || line[19] != '\t') return false;
    *body = line.substr(20);
    // A torn line would carry a piece of another, with its stamp and tab.
    return body->find('\t') == std::string::npos && body->find('\r') == std::string::npos;
}

std::string today() {
    std::tm local{};
    localTime(std::time(nullptr), &local);
    return daylogname::date(local);
}

const char kLoadedLine[] =
    ">>>>>>>>>>>>>>library loaded, ver:2.60 -------------------------------------------------";
const char kUnloadedLine[] =
    "<<<<<<<<<<<<<library unloaded-----------------------------------------------";

// Sets a variable of this process's environment, which the component and the
// programs it starts see, and puts back the earlier value when it goes.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
        const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
        if (n > 0) {
            std::wstring saved(n, L'\0');
            saved.resize(::GetEnvironmentVariableW(name, saved.data(), n));
            saved_ = saved;
            hadValue_ = true;
        }
        ::SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedVariable() { ::SetEnvironmentVariableW(name_, hadValue_ ? saved_.c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

    static std::wstring current(const wchar_t* name) {
        const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
        std::wstring value(n, L'\0');
        value.resize(::GetEnvironmentVariableW(name, value.data(), n));
        return value;
    }

private:
    const wchar_t* name_;
    std::wstring saved_;
    bool hadValue_ = false;
};

// A fresh folder in the program's temporary folder, removed with its files.
class Folder {
public:
    explicit Folder(const std::wstring& name) {
        wchar_t temp[MAX_PATH + 1];
        const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
        path_ = fs::path(std::wstring(temp, n)) / name;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        fs::create_directories(path_, ignored);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The day log a process with this folder as its temporary folder writes.
fs::path dayLogIn(const fs::path& folder, const std::string& date) {
    return folder / daylogname::fileName(date);
}

// Starts programs beside this one; all begin at once when released.
class Programs {
public:
    ~Programs() {
        for (HANDLE process : processes_) {
            ::TerminateProcess(process, 1);
            ::CloseHandle(process);
        }
    }
    bool start(const std::wstring& name, const std::wstring& arguments) {
        const std::wstring file = (programFolder() / name).wstring();
        std::wstring line = L"\"" + file + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                              nullptr, nullptr, &startup, &process)) {
            return false;
        }
        threads_.push_back(process.hThread);
        processes_.push_back(process.hProcess);
        return true;
    }
    // Lets every program run and waits for all; their exit codes, or none
    // when one has not ended within the limit.
    std::vector<DWORD> run(DWORD limitMs = 60000) {
        for (HANDLE thread : threads_) {
            ::ResumeThread(thread);
            ::CloseHandle(thread);
        }
        threads_.clear();
        std::vector<DWORD> codes;
        for (HANDLE process : processes_) {
            DWORD code = 0;
            if (::WaitForSingleObject(process, limitMs) != WAIT_OBJECT_0 ||
                !::GetExitCodeProcess(process, &code)) {
                return {};
            }
            codes.push_back(code);
        }
        for (HANDLE process : processes_) ::CloseHandle(process);
        processes_.clear();
        return codes;
    }

private:
    std::vector<HANDLE> threads_;
    std::vector<HANDLE> processes_;
};

bool underWine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace

// ---- adb for the USB route ---------------------------------------------------

namespace {

// A copy of the stand-in adb.exe in a folder of its own.
class AdbExeStandIn {
public:
    AdbExeStandIn() : folder_(L"adb-standin") {
        std::error_code failed;
        fs::copy_file(programFolder() / "adb-standin" / "adb.exe", folder_.path() / "adb.exe",
                      failed);
        if (failed) ADD_FAILURE() << "no stand-in adb.exe to copy: " << failed.message();
    }
    const fs::path& folder() const { return folder_.path(); }
    void hangOn(const std::string& arguments) {
        std::ofstream(folder_.path() / "hang.txt", std::ios::binary) << arguments << '\n';
    }
    unsigned long hungProcessId() const {
        const std::string pid = readBytes(folder_.path() / "pid.txt");
        return pid.empty() ? 0 : std::stoul(pid);
    }
    void exitWith(const std::string& arguments, unsigned long code) {
        std::ofstream(folder_.path() / "exit-codes.txt", std::ios::binary | std::ios::app)
            << code << ' ' << arguments << '\n';
    }

    struct Call {
        std::string commandLine;
        bool window = false;
        int consoleProcesses = -1;
    };
    std::vector<Call> calls() const {
        std::vector<Call> out;
        for (const std::string& line : splitLines(readBytes(folder_.path() / "calls.txt"))) {
            Call call;
            std::istringstream fields(line);
            std::string window;
            std::string consoles;
            std::getline(fields, call.commandLine, '\t');
            std::getline(fields, window, '\t');
            std::getline(fields, consoles, '\t');
            call.window = window == "1";
            call.consoleProcesses = consoles.empty() ? -1 : std::stoi(consoles);
            out.push_back(call);
        }
        return out;
    }

private:
    Folder folder_;
};

const std::vector<std::string> kAdbCommands = {"adb start-server", "adb forward --remove-all",
                                               "adb forward tcp:9004 tcp:9004"};

class WindowsUsbRoute : public HostTest {
protected:
    bool open() {
        std::vector<Variant> params(1);
        return call(kOpen, params).boolean();
    }
    void close() {
        std::vector<Variant> params(1);
        call(kClose, params);
    }
    std::vector<std::string> adbErrors() const {
        std::vector<std::string> errors;
        for (const std::string& line : log.lines()) {
            if (line.rfind("adb ", 0) == 0) errors.push_back(line);
        }
        return errors;
    }
};

}  // namespace

// The component starts adb with CREATE_NO_WINDOW. Under wine, which draws no
// window without a display, GetConsoleWindow is null for every console; what
// shows the flag there is the console itself: adb gets one of its own,
// shared with no other process. Started with no flag it would share the
// host's console (or have none, as the host under CTest has none), detached
// it would have none. A new console with a window looks the same here and
// is told apart only on Windows itself, where GetConsoleWindow is not null.
TEST_F(WindowsUsbRoute, RunsTheThreeAdbCommandsInOrderWithoutAConsoleWindow) {
    TerminalPeer terminal("127.0.0.1");
    AdbExeStandIn adb;
    const ScopedVariable path(L"PATH", adb.folder().wstring() + L";" + ScopedVariable::current(L"PATH"));
    component->setAddress(u"USB");
    log.mark();
    ASSERT_TRUE(open());
    const std::vector<AdbExeStandIn::Call> calls = adb.calls();
    ASSERT_EQ(calls.size(), 3u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].commandLine, kAdbCommands[i]);
        EXPECT_FALSE(calls[i].window) << calls[i].commandLine;
        EXPECT_EQ(calls[i].consoleProcesses, 1) << calls[i].commandLine;
    }
    EXPECT_TRUE(terminal.waitForConnections(1));
    EXPECT_TRUE(log.containsRun({"creating socket at address: 127.0.0.1"}));
    EXPECT_EQ(adbErrors(), std::vector<std::string>{});
}

namespace {

// Replaces the loaded module's import of `function` from `dll` by
// `replacement`; returns the original, or null when there is no such import.
void* patchImport(HMODULE module, const char* dll, const char* function, void* replacement) {
    auto* base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
        if (::lstrcmpiA(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
            base + (entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::string(reinterpret_cast<const char*>(byName->Name)) != function) continue;
            DWORD protection = 0;
            ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection);
            void* original = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return original;
        }
    }
    return nullptr;
}

// What the component asked of the two calls that make handles a child
// process could inherit.
decltype(&::WSASocketW) g_realWSASocketW = nullptr;
decltype(&::CreateProcessW) g_realCreateProcessW = nullptr;
std::vector<DWORD> g_socketFlags;
std::vector<std::pair<BOOL, DWORD>> g_processes;  // bInheritHandles, dwCreationFlags

SOCKET WSAAPI recordWSASocketW(int family, int type, int protocol, LPWSAPROTOCOL_INFOW info,
                               GROUP group, DWORD flags) {
    g_socketFlags.push_back(flags);
    return g_realWSASocketW(family, type, protocol, info, group, flags);
}

BOOL WINAPI recordCreateProcessW(LPCWSTR file, LPWSTR line, LPSECURITY_ATTRIBUTES process,
                                 LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags,
                                 LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                 LPPROCESS_INFORMATION information) {
    g_processes.emplace_back(inherit, flags);
    return g_realCreateProcessW(file, line, process, thread, inherit, flags, environment, folder,
                                startup, information);
}

}  // namespace

// No handle of the host's leaks into adb, and the terminal's socket into no
// child at all. wine keeps no inheritance flags on handles, so the test reads
// what the component asks of Windows instead: the calls themselves, through
// the DLL's import table.
TEST_F(WindowsUsbRoute, AdbAndTheSocketAreMadeSoThatNoChildInheritsAHandle) {
    TerminalPeer terminal("127.0.0.1");
    AdbExeStandIn adb;
    const ScopedVariable path(L"PATH", adb.folder().wstring() + L";" + ScopedVariable::current(L"PATH"));
    const HMODULE module = ::GetModuleHandleW(L"" KV_DLL_NAME);
    ASSERT_NE(module, nullptr);
    g_socketFlags.clear();
    g_processes.clear();
    g_realWSASocketW = reinterpret_cast<decltype(g_realWSASocketW)>(
        patchImport(module, "WS2_32.dll", "WSASocketW", reinterpret_cast<void*>(&recordWSASocketW)));
    g_realCreateProcessW = reinterpret_cast<decltype(g_realCreateProcessW)>(patchImport(
        module, "KERNEL32.dll", "CreateProcessW", reinterpret_cast<void*>(&recordCreateProcessW)));
    ASSERT_NE(g_realWSASocketW, nullptr);
    ASSERT_NE(g_realCreateProcessW, nullptr);
    component->setAddress(u"USB");
    const bool opened = open();
    patchImport(module, "WS2_32.dll", "WSASocketW", reinterpret_cast<void*>(g_realWSASocketW));
    patchImport(module, "KERNEL32.dll", "CreateProcessW", reinterpret_cast<void*>(g_realCreateProcessW));

    EXPECT_TRUE(opened);
    ASSERT_EQ(g_processes.size(), 3u);
    for (const auto& [inherit, flags] : g_processes) {
        EXPECT_FALSE(inherit);
        EXPECT_NE(flags & CREATE_NO_WINDOW, 0u);
    }
    ASSERT_EQ(g_socketFlags.size(), 1u);
    EXPECT_NE(g_socketFlags[0] & WSA_FLAG_NO_HANDLE_INHERIT, 0u);
    EXPECT_TRUE(terminal.waitForConnections(1));
}

// The runner the component and kvhost's doctor share ends an adb that runs
// past its limit (the component's are 30 s and 10 s; the test build of the
// library, which takes shorter ones, does not run under wine) and says so.
TEST(WindowsRunCommand, AHungAdbIsEndedAtItsLimit) {
    // Under the 32-bit wine, which runs under qemu here, a program takes half
    // a second and more only to reach its main(), and under wine64 on a busy
    // machine it has taken more than half a second too: the limit leaves the
    // stand-in the time to start, and to say that it hangs, before it ends.
    constexpr unsigned kLimitMs = sizeof(void*) == 4 ? 5000 : 3000;
    AdbExeStandIn adb;
    adb.hangOn("forward tcp:9004 tcp:9004");
    const ScopedVariable path(L"PATH", adb.folder().wstring());
    const auto start = std::chrono::steady_clock::now();
    const runcmd::Outcome outcome =
        runcmd::run({"adb", "forward", "tcp:9004", "tcp:9004"}, kLimitMs, nullptr);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(outcome.started);
    EXPECT_FALSE(outcome.ended);
    EXPECT_GE(took, std::chrono::milliseconds(kLimitMs));
    EXPECT_LT(took, std::chrono::milliseconds(kLimitMs) + std::chrono::milliseconds(9500));
    const unsigned long pid = adb.hungProcessId();
    ASSERT_NE(pid, 0ul);
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process != nullptr) {
        EXPECT_EQ(::WaitForSingleObject(process, 5000), WAIT_OBJECT_0) << "adb.exe still runs";
        ::CloseHandle(process);
    }
    // Another command of the same stand-in ends at once, with its exit code.
    adb.exitWith("devices", 3);
    const runcmd::Outcome listed = runcmd::run({"adb", "devices"}, kLimitMs, nullptr);
    EXPECT_TRUE(listed.ended);
    EXPECT_EQ(listed.status, 3);
}

namespace {

decltype(&::WaitForSingleObject) g_realWaitForSingleObject = nullptr;
bool g_endedProgramStays = false;

// In place of the DLL's import: a wait on a process fails as a wait on a bad
// handle does, except the one after the kill (told apart by its length),
// which, when the test asks, finds the program still there. Waits on
// anything else (the runtime's own) go through.
DWORD WINAPI failingProcessWait(HANDLE handle, DWORD ms) {
    if (::GetProcessId(handle) == 0) return g_realWaitForSingleObject(handle, ms);
    if (ms == runcmd::kEndedProgramWaitMs) {
        return g_endedProgramStays ? WAIT_TIMEOUT : g_realWaitForSingleObject(handle, ms);
    }
    ::SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

}  // namespace

// A wait on adb that fails is logged as what it is, not as a command that ran
// past its limit; adb is ended all the same, and one still there 5 s after
// that is given up, with a line of its own. Neither happens on demand, so
// the DLL's import of the wait is replaced for the test.
TEST_F(WindowsUsbRoute, AFailedWaitAndAProgramLeftBehindAreLoggedForWhatTheyAre) {
    TerminalPeer terminal("127.0.0.1");
    AdbExeStandIn adb;
    const ScopedVariable path(L"PATH", adb.folder().wstring());
    const HMODULE module = ::GetModuleHandleW(L"" KV_DLL_NAME);
    ASSERT_NE(module, nullptr);
    component->setAddress(u"USB");
    int connections = 0;
    for (const bool stays : {false, true}) {
        SCOPED_TRACE(stays ? "still there after the kill" : "gone after the kill");
        g_endedProgramStays = stays;
        g_realWaitForSingleObject = reinterpret_cast<decltype(g_realWaitForSingleObject)>(patchImport(
            module, "KERNEL32.dll", "WaitForSingleObject", reinterpret_cast<void*>(&failingProcessWait)));
        ASSERT_NE(g_realWaitForSingleObject, nullptr);
        log.mark();
        const bool opened = open();
        patchImport(module, "KERNEL32.dll", "WaitForSingleObject",
                    reinterpret_cast<void*>(g_realWaitForSingleObject));

        EXPECT_TRUE(opened);
        const std::vector<std::string> errors = adbErrors();
        ASSERT_EQ(errors.size(), stays ? 6u : 3u);
        const std::size_t step = stays ? 2 : 1;
        for (std::size_t i = 0; i < kAdbCommands.size(); ++i) {
            EXPECT_EQ(errors[i * step], kAdbCommands[i] + " ERROR cannot wait for it: error 6");
            if (!stays) continue;
            const std::string& leftBehind = errors[i * step + 1];
            const std::string prefix = kAdbCommands[i] + " ERROR process ";
            const std::string suffix = " still running 5 s after it was ended; no longer waited for";
            EXPECT_EQ(leftBehind.rfind(prefix, 0), 0u) << leftBehind;
            ASSERT_GT(leftBehind.size(), prefix.size() + suffix.size()) << leftBehind;
            EXPECT_EQ(leftBehind.substr(leftBehind.size() - suffix.size()), suffix);
            const std::string id = leftBehind.substr(prefix.size(), leftBehind.size() - prefix.size() - suffix.size());
            EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << leftBehind;
        }
        EXPECT_TRUE(log.containsRun({"creating socket at address: 127.0.0.1"}));
        EXPECT_TRUE(terminal.waitForConnections(++connections));
        close();
        EXPECT_TRUE(terminal.waitForDisconnect());
    }
}

// The log shows adb's exit code as it is: Windows has no raw status to
// decode, and codes above 255 or of a crash come through whole.
TEST_F(WindowsUsbRoute, AFailingCommandIsLoggedWithItsExitCodeAndTheConnectionFollows) {
    struct Case {
        const char* name;
        unsigned long codes[3];  // start-server, remove-all, forward
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"the forward fails", {0, 0, 1}, {"adb forward tcp:9004 tcp:9004 ERROR result: 1"}},
        {"an exit code above 255", {0, 0, 300}, {"adb forward tcp:9004 tcp:9004 ERROR result: 300"}},
        {"adb crashes", {0, 0, 0xC0000005ul},
         {"adb forward tcp:9004 tcp:9004 ERROR result: -1073741819"}},
        {"every command fails",
         {5, 6, 7},
         {"adb start-server ERROR result: 5", "adb forward --remove-all ERROR result: 6",
          "adb forward tcp:9004 tcp:9004 ERROR result: 7"}},
    };
    TerminalPeer terminal("127.0.0.1");
    component->setAddress(u"USB");
    int connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdbExeStandIn adb;
        for (int i = 0; i < 3; ++i) {
            if (c.codes[i] != 0) adb.exitWith(kAdbCommands[i].substr(4), c.codes[i]);
        }
        const ScopedVariable path(L"PATH", adb.folder().wstring());
        log.mark();
        EXPECT_TRUE(open());
        EXPECT_EQ(adb.calls().size(), 3u);
        EXPECT_EQ(adbErrors(), c.expected);
        std::vector<std::string> run = c.expected;
        run.push_back("creating socket at address: 127.0.0.1");
        EXPECT_TRUE(log.containsRun(run));
        EXPECT_TRUE(terminal.waitForConnections(++connections));
        close();
        EXPECT_TRUE(terminal.waitForDisconnect());
    }
}

// 9009 is what Windows' command interpreter reports for a command it cannot
// find. adb is looked for on the search path alone: a copy in the current
// folder is never run, nor a folder that bears its name.
TEST_F(WindowsUsbRoute, AdbMissingFromTheSearchPathIsLoggedAndOpenStillTriesTheLoopback) {
    struct Case {
        const char* name;
        bool adbInCurrentFolder;
        bool folderNamedAdbOnPath;
    };
    const Case cases[] = {
        {"nothing on the search path", false, false},
        {"adb.exe only in the current folder", true, false},
        {"a folder named adb.exe on the search path", false, true},
    };
    TerminalPeer terminal("127.0.0.1");
    component->setAddress(u"USB");
    int connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdbExeStandIn adb;
        Folder searched(L"no-adb");
        if (c.folderNamedAdbOnPath) fs::create_directory(searched.path() / "adb.exe");
        const ScopedVariable path(L"PATH", searched.path().wstring());
        wchar_t previousFolder[MAX_PATH];
        ::GetCurrentDirectoryW(MAX_PATH, previousFolder);
        if (c.adbInCurrentFolder) ::SetCurrentDirectoryW(adb.folder().c_str());
        log.mark();
        const bool opened = open();
        ::SetCurrentDirectoryW(previousFolder);
        EXPECT_TRUE(opened);
        EXPECT_TRUE(adb.calls().empty());
        EXPECT_TRUE(log.containsRun({"adb start-server ERROR result: 9009",
                                     "adb forward --remove-all ERROR result: 9009",
                                     "adb forward tcp:9004 tcp:9004 ERROR result: 9009",
                                     "creating socket at address: 127.0.0.1"}));
        EXPECT_TRUE(terminal.waitForConnections(++connections));
        close();
        EXPECT_TRUE(terminal.waitForDisconnect());
    }
}

// ---- the day log ---------------------------------------------------------------

namespace {

class DayLogFile : public HostTest {
protected:
    // Runs a day_log_writer process per id with `folder` as its temporary
    // folder, `count` lines each, all starting at once or one after another;
    // true when each ended with 0.
    static bool runWriters(const fs::path& folder, const std::vector<int>& ids, int count,
                           bool atOnce = true) {
        const ScopedVariable tmp(L"TMP", folder.wstring());
        const ScopedVariable temp(L"TEMP", folder.wstring());
        std::vector<DWORD> codes;
        Programs writers;
        for (int id : ids) {
            if (!writers.start(L"day_log_writer.exe",
                               std::to_wstring(id) + L" " + std::to_wstring(count))) {
                return false;
            }
            if (!atOnce) {
                const std::vector<DWORD> one = writers.run();
                codes.insert(codes.end(), one.begin(), one.end());
            }
        }
        if (atOnce) codes = writers.run();
        return codes.size() == ids.size() &&
               std::all_of(codes.begin(), codes.end(), [](DWORD code) { return code == 0; });
    }
};

}  // namespace

// A profile folder named in Cyrillic, with a blank, is common on Russian
// systems: both the loader's lines and the ordinary ones go to the day log
// in the temporary folder that GetTempPathW names, whatever its name.
TEST_F(DayLogFile, IsInTheUsersTemporaryFolderWhateverItsName) {
    Folder temp(L"Временные файлы Иван");
    const std::string date = today();
    ASSERT_TRUE(runWriters(temp.path(), {1}, 3));
    if (today() != date) GTEST_SKIP() << "midnight passed";

    const std::string bytes = readBytes(dayLogIn(temp.path(), date));
    ASSERT_FALSE(bytes.empty()) << "no day log in " << utf8Of(temp.path().wstring());
    EXPECT_EQ(bytes.back(), '\n');
    std::vector<std::string> bodies;
    for (const std::string& line : splitLines(bytes)) {
        std::string body;
        ASSERT_TRUE(bodyOf(line, &body)) << line;
        bodies.push_back(body);
    }
    ASSERT_GE(bodies.size(), 5u);
    EXPECT_EQ(bodies.front(), kLoadedLine);
    EXPECT_EQ(bodies.back(), kUnloadedLine);
    for (const char* line : {"GetNParams, lMethodNum: 1000000", "GetNParams, lMethodNum: 1000001",
                             "GetNParams, lMethodNum: 1000002"}) {
        EXPECT_EQ(std::count(bodies.begin(), bodies.end(), line), 1) << line;
    }
    // Nothing of it in this program's own temporary folder.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("1000000"), std::string::npos) << line;
    }
}

// Log readers look for the file by its name, which the loader's lines (made
// of wide characters under the loader's lock) and the ordinary ones (made in
// UTF-8) must both give byte for byte: one file, 1C_log_YYYY-MM-DD.log of the
// local date, and nothing else in the folder.
TEST_F(DayLogFile, BothPathsWriteToTheOneNameLogReadersKnow) {
    const auto localDate = [] {
        SYSTEMTIME now;
        ::GetLocalTime(&now);
        char date[16];
        std::snprintf(date, sizeof date, "%04u-%02u-%02u", unsigned{now.wYear},
                      unsigned{now.wMonth}, unsigned{now.wDay});
        return std::string(date);
    };
    Folder temp(L"day-log-name");
    const std::string date = localDate();
    ASSERT_TRUE(runWriters(temp.path(), {1}, 1));
    if (localDate() != date) GTEST_SKIP() << "midnight passed";

    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(temp.path())) {
        names.push_back(entry.path().filename().u8string());
    }
    const std::string name = "1C_log_" + date + ".log";
    EXPECT_EQ(names, std::vector<std::string>{name});
    const std::string bytes = readBytes(temp.path() / name);
    EXPECT_NE(bytes.find(std::string("\t") + kLoadedLine + "\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\tGetNParams, lMethodNum: 1000000\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(std::string("\t") + kUnloadedLine + "\n"), std::string::npos) << bytes;
}

// Byte for byte what the Linux build writes for the same calls: the stamp,
// a tab, the text in UTF-8 (not the system's ANSI code page) and LF alone.
TEST_F(DayLogFile, LinesAreTheLinuxLinesByteForByte) {
    const fs::path file = fs::u8path(DayLog::path());
    const std::size_t before = sizeOf(file);
    component->call<long>(kSlotGetNParams, 3L);
    component->call<long>(kSlotFindMethod, u"Подключить");
    component->call<long>(kSlotFindMethod, u"NoSuchMethod");
    Variant result;
    std::vector<Variant> none;
    component->callFunction(0, result, none);
    const std::vector<std::string> expected = {
        "GetNParams, lMethodNum: 3",
        "FindMethod: Подключить",
        "method found at:5",
        "FindMethod: NoSuchMethod",
        "method not found",
        "CallAsFunc start",
        "CallAsFunc, name:ПолучитьНомерВерсии, lMethodNum: 0",
        "pack",
    };
    const std::string bytes = readBytes(file, before);
    std::size_t at = 0;
    for (const std::string& body : expected) {
        ASSERT_LE(at + 20, bytes.size()) << "missing: " << body;
        EXPECT_TRUE(isStamp(bytes.substr(at, 19))) << bytes.substr(at, 19);
        const std::string rest = "\t" + body + "\n";
        ASSERT_EQ(bytes.substr(at + 19, rest.size()), rest);
        at += 19 + rest.size();
    }
    EXPECT_EQ(at, bytes.size()) << bytes.substr(at);
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
}

// Each line goes out in one write to a handle that may only append, which
// Windows puts at the end of the file whoever else appends: four processes
// writing at once lose no line and tear none apart. wine cannot show that:
// it finds the end with fstat and writes there with pwrite, so the appends
// of several processes land on one another with no component involved (four
// plain writers of 2,000 lines each lost about 80). Under wine the four
// processes write one after another, and the test shows what remains: each
// process's lines, the loader's among them, added whole to the same file.
TEST_F(DayLogFile, FourProcessesAppendingLoseAndTearNoLine) {
    constexpr int kLines = 1500;
    const std::vector<int> ids = {1, 2, 3, 4};
    Folder temp(L"four-writers");
    const std::string date = today();
    ASSERT_TRUE(runWriters(temp.path(), ids, kLines, !underWine()));
    if (today() != date) GTEST_SKIP() << "midnight passed";

    const std::string bytes = readBytes(dayLogIn(temp.path(), date));
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\n');
    std::map<std::string, int> seen;
    std::size_t broken = 0;
    for (const std::string& line : splitLines(bytes)) {
        std::string body;
        if (!bodyOf(line, &body)) {
            if (++broken <= 5) ADD_FAILURE() << "not a whole line: " << line;
            continue;
        }
        ++seen[body];
    }
    EXPECT_EQ(broken, 0u);
    EXPECT_EQ(seen[kLoadedLine], 4);
    EXPECT_EQ(seen[kUnloadedLine], 4);
    int missing = 0;
    for (int id : ids) {
        for (int i = 0; i < kLines; ++i) {
            const std::string body = "GetNParams, lMethodNum: " + std::to_string(id * 1000000 + i);
            if (seen[body] != 1 && ++missing <= 5) {
                ADD_FAILURE() << body << " appears " << seen[body] << " times";
            }
        }
    }
    EXPECT_EQ(missing, 0);
}

// A temporary folder may be shared with other users (a service's
// C:\Windows\Temp): a second name of somebody else's file planted at the
// day log's name is never written through.
TEST_F(DayLogFile, AFilePlantedAtItsNameUnderASecondNameIsLeftAlone) {
    Folder temp(L"planted");
    const std::string date = today();
    const fs::path planted = temp.path() / "planted.txt";
    std::ofstream(planted, std::ios::binary) << "somebody else's\n";
    ASSERT_TRUE(::CreateHardLinkW(dayLogIn(temp.path(), date).c_str(), planted.c_str(), nullptr));
    ASSERT_TRUE(runWriters(temp.path(), {1}, 10));
    if (today() != date) GTEST_SKIP() << "midnight passed";
    EXPECT_EQ(readBytes(planted), "somebody else's\n");
}

namespace {

// Stands in for a symbolic link to a file where the system makes none (wine
// 8 has no reparse points: its CreateSymbolicLinkW reports success and makes
// nothing), in the component's own imports of the two calls that open and
// inspect its day log. As Windows treats such a link: opened with
// FILE_FLAG_OPEN_REPARSE_POINT, the link itself (here an empty file at its
// name) with the reparse-point attribute; opened without, its target.
class LinkStandIn {
public:
    LinkStandIn(const fs::path& link, const fs::path& target)
        : link_(link.wstring()), target_(target.wstring()) {
        const HANDLE file = ::CreateFileW(link_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        const bool known = ::GetFileInformationByHandle(file, &linkItself_) != 0;
        ::CloseHandle(file);
        const HMODULE component = ::GetModuleHandleW(L"" KV_DLL_NAME);
        if (!known || component == nullptr) return;
        createSlot_ = importSlot(component, "CreateFileW");
        informationSlot_ = importSlot(component, "GetFileInformationByHandle");
        if (createSlot_ == nullptr || informationSlot_ == nullptr) return;
        active_ = this;
        create_ = reinterpret_cast<decltype(create_)>(swap(createSlot_, &createFile));
        information_ =
            reinterpret_cast<decltype(information_)>(swap(informationSlot_, &fileInformation));
    }
    ~LinkStandIn() {
        if (active_ != this) return;
        swap(createSlot_, reinterpret_cast<void*>(create_));
        swap(informationSlot_, reinterpret_cast<void*>(information_));
        active_ = nullptr;
    }
    LinkStandIn(const LinkStandIn&) = delete;
    LinkStandIn& operator=(const LinkStandIn&) = delete;

    bool inPlace() const { return active_ == this; }
    // How often the component opened the link's name.
    int opens() const { return opens_; }

private:
    static HANDLE WINAPI createFile(LPCWSTR name, DWORD access, DWORD share,
                                    LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                    DWORD flags, HANDLE model) {
        LinkStandIn& self = *active_;
        if (name != nullptr && ::lstrcmpiW(name, self.link_.c_str()) == 0) {
            ++self.opens_;
            if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0) name = self.target_.c_str();
        }
        return self.create_(name, access, share, security, disposition, flags, model);
    }

    static BOOL WINAPI fileInformation(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
        LinkStandIn& self = *active_;
        const BOOL known = self.information_(file, information);
        if (known && information->dwVolumeSerialNumber == self.linkItself_.dwVolumeSerialNumber &&
            information->nFileIndexHigh == self.linkItself_.nFileIndexHigh &&
            information->nFileIndexLow == self.linkItself_.nFileIndexLow) {
            information->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        }
        return known;
    }

    // Where the component's table of kernel32 imports holds `name`.
    static void** importSlot(HMODULE module, const char* name) {
        auto* base = reinterpret_cast<BYTE*>(module);
        const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
            base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports =
            headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        for (auto* library =
                 reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
             library->Name != 0; ++library) {
            if (::lstrcmpiA(reinterpret_cast<const char*>(base + library->Name), "kernel32.dll") !=
                0) {
                continue;
            }
            const auto* names =
                reinterpret_cast<const IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
            for (; names->u1.AddressOfData != 0; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
                const auto* import =
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char*>(import->Name), name) == 0) {
                    return reinterpret_cast<void**>(&slots->u1.Function);
                }
            }
        }
        return nullptr;
    }

    // Puts `function` in `slot`; what was there.
    template <class Function>
    static void* swap(void** slot, Function function) {
        DWORD protection = 0;
        ::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
        void* previous = *slot;
        *slot = reinterpret_cast<void*>(function);
        ::VirtualProtect(slot, sizeof *slot, protection, &protection);
        return previous;
    }

    static inline LinkStandIn* active_ = nullptr;
    std::wstring link_;
    std::wstring target_;
    BY_HANDLE_FILE_INFORMATION linkItself_{};
    void** createSlot_ = nullptr;
    void** informationSlot_ = nullptr;
    decltype(&::CreateFileW) create_ = nullptr;
    decltype(&::GetFileInformationByHandle) information_ = nullptr;
    int opens_ = 0;
};

}  // namespace

// The same with a symbolic link planted at the name: the log is neither
// written through the link nor into the link itself.
TEST_F(DayLogFile, ASymbolicLinkPlantedAtItsNameIsLeftAlone) {
    Folder temp(L"symlink");
    const std::string date = today();
    const fs::path planted = temp.path() / "planted.txt";
    std::ofstream(planted, std::ios::binary) << "somebody else's\n";
    const fs::path link = dayLogIn(temp.path(), date);
    // Without the privilege, Windows 10 makes links in developer mode only,
    // and versions before it refuse the flag that asks for that.
    if (!::CreateSymbolicLinkW(link.c_str(), planted.c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        ::CreateSymbolicLinkW(link.c_str(), planted.c_str(), 0);
    }
    // The link itself, not what it points to.
    auto linkItself = [&](WIN32_FILE_ATTRIBUTE_DATA* data) {
        return ::GetFileAttributesExW(link.c_str(), GetFileExInfoStandard, data) != 0;
    };
    WIN32_FILE_ATTRIBUTE_DATA before{};
    const bool madeLink =
        linkItself(&before) && (before.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    std::optional<LinkStandIn> standIn;
    if (!madeLink) {
        standIn.emplace(link, planted);
        ASSERT_TRUE(standIn->inPlace()) << "no stand-in for the link the system did not make";
        ASSERT_TRUE(linkItself(&before));
    }

    {
        const ScopedVariable tmp(L"TMP", temp.path().wstring());
        const ScopedVariable alsoTemp(L"TEMP", temp.path().wstring());
        for (long i = 0; i < 10; ++i) component->call<long>(kSlotGetNParams, 1000000 + i);
    }
    if (standIn) {
        EXPECT_GE(standIn->opens(), 10) << "the component's day log went elsewhere";
        standIn.reset();
    }
    if (today() != date) GTEST_SKIP() << "midnight passed";
    EXPECT_EQ(readBytes(planted), "somebody else's\n");
    WIN32_FILE_ATTRIBUTE_DATA after{};
    ASSERT_TRUE(linkItself(&after));
    EXPECT_EQ(after.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT,
              before.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(after.nFileSizeHigh, before.nFileSizeHigh);
    EXPECT_EQ(after.nFileSizeLow, before.nFileSizeLow);
}

// Where the system names no temporary folder (here: one too long to be a
// path), there is no day log, rather than one in the host's current folder.
TEST_F(DayLogFile, WithoutATemporaryFolderNothingIsWrittenAnywhere) {
    Folder current(L"current");
    const std::wstring tooLong = L"C:\\" + std::wstring(300, L'x');
    const ScopedVariable tmp(L"TMP", tooLong);
    const ScopedVariable temp(L"TEMP", tooLong);
    wchar_t previousFolder[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, previousFolder);
    ::SetCurrentDirectoryW(current.path().c_str());
    Programs writer;
    const bool started = writer.start(L"day_log_writer.exe", L"1 10");
    const std::vector<DWORD> codes = started ? writer.run() : std::vector<DWORD>{};
    ::SetCurrentDirectoryW(previousFolder);
    ASSERT_EQ(codes, std::vector<DWORD>{0});
    EXPECT_TRUE(fs::is_empty(current.path()));
}

// ---- SetLocale and the shared C runtime ------------------------------------------

// The component and this program share msvcrt.dll, so setlocale(LC_ALL,
// nullptr) here reads the locale the component's SetLocale leaves.
TEST_F(HostTest, SetLocaleWithANameTheRuntimeDoesNotKnowChangesNothing) {
    const std::u16string longName(300, u'x');
    const char16_t* unknown[] = {u"xx_YY", u"ru_RU.UTF-8", u"Русский_Россия.1251",
                                 longName.c_str()};
    for (const char* start : {"C", "German_Germany.1252"}) {
        ASSERT_NE(std::setlocale(LC_ALL, start), nullptr) << start;
        const std::string before = std::setlocale(LC_ALL, nullptr);
        for (const char16_t* name : unknown) {
            log.mark();
            component->call<void>(kSlotSetLocale, name);
            EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), before) << utf8(name);
            EXPECT_EQ(log.lines(), std::vector<std::string>{"SetLocale"}) << utf8(name);
        }
    }
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(component->lastError(), 0);
}

// A name it knows does change the locale of the whole process, as the host
// asked; the day log keeps its numbers and its stamps as they were.
// A name the runtime knows does change the locale the component shares with
// this program, and the day log's time of day follows it (the stamp is
// "%Y-%m-%d %X"), while numbers stay plain digits.
TEST_F(HostTest, SetLocaleWithAKnownNameChangesTheProcessLocaleAndTheStamp) {
    std::setlocale(LC_ALL, "C");
    component->call<void>(kSlotSetLocale, u"English_United States.1252");
    EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), "English_United States.1252");
    log.mark();
    component->call<long>(kSlotGetNParams, -1234567L);
    const fs::path file = fs::u8path(DayLog::path());
    const std::vector<std::string> lines = splitLines(readBytes(file));
    component->call<void>(kSlotSetLocale, u"C");
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    ASSERT_FALSE(lines.empty());
    const std::string& line = lines.back();
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    EXPECT_EQ(line.substr(tab + 1), "GetNParams, lMethodNum: -1234567");
    // That locale writes the time of day on a 12-hour clock.
    const std::string stamp = line.substr(0, tab);
    EXPECT_TRUE(stamp.find(" AM") != std::string::npos || stamp.find(" PM") != std::string::npos)
        << stamp;
}

// ---- link options ----------------------------------------------------------------

namespace {

// The component's connection to `address`:9004, found among this process's
// handles as the Linux suite finds it among the descriptors: Windows hands
// out socket handles as small multiples of four.
SOCKET connectionTo(const std::string& address) {
    for (std::uintptr_t value = 4; value < (1u << 16); value += 4) {
        const SOCKET socket = static_cast<SOCKET>(value);
        sockaddr_in peer{};
        int length = sizeof peer;
        if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == 9004 && address == text) {
            return socket;
        }
    }
    return INVALID_SOCKET;
}

// An option's value; -1 when it cannot be read. Windows hands some yes-or-no
// options back in a single byte, hence the zeroed value.
int intOption(SOCKET socket, int level, int option) {
    int value = 0;
    int length = sizeof value;
    if (::getsockopt(socket, level, option, reinterpret_cast<char*>(&value), &length) != 0) {
        return -1;
    }
    return value;
}

}  // namespace

// Windows lets no one read the keep-alive figures given with
// SIO_KEEPALIVE_VALS before Windows 10, and wine not at all; no delay and
// keep-alive themselves can be read, and so can the silence limit: 300 s
// for each send and receive that moves no byte. wine refuses TCP_MAXRT, so
// there the component names it once per connection and goes on without it.
TEST_F(HostTest, TheComponentsConnectionHasNoDelayKeepAliveAndTheSilenceLimit) {
    TerminalPeer terminal("127.0.6.110");
    component->setAddress(u"127.0.6.110");
    log.mark();
    std::vector<Variant> one(1);
    ASSERT_TRUE(component->callMethod(kOpen, &one).boolean());

    const SOCKET socket = connectionTo("127.0.6.110");
    ASSERT_NE(socket, INVALID_SOCKET) << "no connection to 127.0.6.110:9004 in this process";
    EXPECT_GT(intOption(socket, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_GT(intOption(socket, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(intOption(socket, SOL_SOCKET, SO_RCVTIMEO), 300000);
    EXPECT_EQ(intOption(socket, SOL_SOCKET, SO_SNDTIMEO), 300000);

    std::vector<std::string> refused;
    for (const std::string& line : log.lines()) {
        if (line.rfind("ERROR link options not set: ", 0) == 0) refused.push_back(line);
    }
    if (underWine()) {
        EXPECT_EQ(refused, std::vector<std::string>{"ERROR link options not set: TCP_MAXRT; the "
                                                    "connection is used without them"});
    } else {
        EXPECT_EQ(refused, std::vector<std::string>{});
    }
    component->callMethod(kClose, &one);
    EXPECT_TRUE(terminal.waitForDisconnect());
}

// ---- Unloading -------------------------------------------------------------------

// The C++ runtime linked into the DLL sets aside a pool for exceptions when
// it loads; the DLL gives it back when the host unloads it, so a host that
// loads and unloads add-ins over and over keeps its memory as it was.
TEST(WindowsUnload, LoadsAndUnloadsLeaveTheMemoryAsItWas) {
    const std::string path = Library::defaultPath();
    const auto cycle = [&path] {
        std::string error;
        void* library = loadLibrary(path, &error);
        if (library == nullptr) return false;
        unloadLibrary(library);
        return true;
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(cycle());
    const std::size_t before = heldMemory();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(cycle());
    const std::size_t after = heldMemory();
    EXPECT_LT(after, before + 512 * 1024)
        << "100 loads and unloads left " << (after - before) / 1024 << " KiB more";
}
