// Every test program under Windows gets a temporary folder of its own,
// beside it (test_x.exe: test_x.tmp\), emptied when it starts. The library
// keeps its day log in the user's temporary folder, one file per day, which
// wine shares between every program run in the same prefix: tests that read
// the log must see only their own lines, as the POSIX suites do with a /tmp
// of their own. Set before main, so before the library is first loaded;
// programs the tests start inherit it.
#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

const bool g_privateTemp = [] {
    std::wstring self(MAX_PATH, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0 || n >= self.size()) return false;
    self.resize(n);
    const std::filesystem::path folder = std::filesystem::path(self).replace_extension(L".tmp");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (!std::filesystem::create_directories(folder, ignored)) return false;
    ::SetEnvironmentVariableW(L"TMP", folder.c_str());
    ::SetEnvironmentVariableW(L"TEMP", folder.c_str());
    return true;
}();

}  // namespace
