// A stand-in for adb.exe, put first on the search path by the Windows tests.
// It appends one line to calls.txt beside itself: the command line it was
// started with, whether it has a console window (1 or 0) and how many
// processes share its console (0: none at all), separated by tabs. It exits
// with the code that exit-codes.txt beside it gives for its arguments, one
// "CODE ARGUMENTS" per line, and with 0 for any others. Started with the
// arguments that hang.txt beside it holds, it writes its process id to
// pid.txt and never ends, as adb does with a stuck server. It answers
// "version" and "devices" as adb does, with the devices devices.txt lists.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n,
                          nullptr, nullptr);
    return bytes;
}

std::filesystem::path ownFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::wstring(path, n)).parent_path();
}

}  // namespace

int main() {
    const std::filesystem::path folder = ownFolder();
    const std::string commandLine = utf8(::GetCommandLineW());
    const std::size_t space = commandLine.find(' ');
    const std::string arguments = space == std::string::npos ? "" : commandLine.substr(space + 1);

    DWORD sharing[16];
    const DWORD consoleProcesses = ::GetConsoleProcessList(sharing, 16);
    {
        std::ofstream calls(folder / "calls.txt", std::ios::binary | std::ios::app);
        calls << commandLine << '\t' << (::GetConsoleWindow() != nullptr ? 1 : 0) << '\t'
              << consoleProcesses << '\n';
    }

    std::string hangOn;
    if (std::getline(std::ifstream(folder / "hang.txt", std::ios::binary) >> std::ws, hangOn) &&
        hangOn == arguments) {
        std::ofstream(folder / "pid.txt", std::ios::binary) << ::GetCurrentProcessId();
        ::Sleep(INFINITE);
    }

    // What kvhost's doctor reads: the version, and the device list that
    // devices.txt gives (none without it).
    if (arguments == "version") std::fputs("Android Debug Bridge version 1.0.41\n", stdout);
    if (arguments == "devices") {
        std::fputs("List of devices attached\n", stdout);
        std::ifstream devices(folder / "devices.txt", std::ios::binary);
        std::string device;
        while (std::getline(devices, device)) std::printf("%s\n", device.c_str());
        std::fputs("\n", stdout);
    }

    std::ifstream codes(folder / "exit-codes.txt", std::ios::binary);
    std::string line;
    while (std::getline(codes, line)) {
        const std::size_t gap = line.find(' ');
        if (gap != std::string::npos && line.substr(gap + 1) == arguments) {
            return static_cast<int>(std::strtoul(line.c_str(), nullptr, 0));
        }
    }
    return 0;
}
