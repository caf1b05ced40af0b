// A stand-in for adb.exe, put first on the search path by the Windows tests.
// It appends one line to calls.txt beside itself: the command line it was
// started with, whether it has a console window (1 or 0) and how many
// processes share its console (0: none at all), separated by tabs. It exits
// with the code that exit-codes.txt beside it gives for its arguments, one
// "CODE ARGUMENTS" per line, and with 0 for any others. Started with the
// arguments that hang.txt beside it holds, it writes its process id to
// pid.txt and never ends, as adb does with a stuck server. It answers
// "version" and "devices" as adb does, with the devices devices.txt lists,
// and like adb refuses a forward to one of several devices unless
// ANDROID_SERIAL names one of them.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
    std::vector<std::string> devices;
    {
        std::ifstream list(folder / "devices.txt", std::ios::binary);
        std::string device;
        while (std::getline(list, device)) {
            if (!device.empty() && device.back() == '\r') device.pop_back();
            if (!device.empty()) devices.push_back(device);
        }
    }
    if (arguments == "version") std::fputs("Android Debug Bridge version 1.0.41\n", stdout);
    if (arguments == "devices") {
        std::fputs("List of devices attached\n", stdout);
        for (const std::string& device : devices) std::printf("%s\n", device.c_str());
        std::fputs("\n", stdout);
    }
    // A forward goes to one device: the one ANDROID_SERIAL names, else the
    // only one attached.
    if (arguments.rfind("forward tcp:", 0) == 0) {
        wchar_t named[256];
        const DWORD length = ::GetEnvironmentVariableW(L"ANDROID_SERIAL", named, 256);
        const std::string serial = length > 0 && length < 256 ? utf8(std::wstring(named, length)) : "";
        if (!serial.empty()) {
            bool found = false;
            for (const std::string& device : devices) {
                if (device.substr(0, device.find('\t')) == serial) found = true;
            }
            if (!found) {
                std::fprintf(stderr, "adb: error: device '%s' not found\n", serial.c_str());
                return 1;
            }
        } else if (devices.size() > 1) {
            std::fputs("adb: error: more than one device/emulator\n", stderr);
            return 1;
        }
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
