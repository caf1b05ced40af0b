#include "SystemFiles.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "DayLogName.h"
#include "WideText.h"
#include "utf.h"

namespace sysfiles {

namespace {

std::wstring widen(const std::string& text) {
    const utf::Utf8Scan scan = utf::scanUtf8(text.data(), text.size());
    if (!scan.ok) return {};
    std::u16string units(scan.units, u'\0');
    utf::decodeUtf8(text.data(), scan.bytes, units.data());
    return std::wstring(units.begin(), units.end());
}

std::string narrow(const wchar_t* text, std::size_t size) {
    const std::u16string units(text, text + size);
    const utf::Utf16Scan scan = utf::scanUtf16(units.data(), units.size());
    if (!scan.ok) return {};
    // A path or a name: far below what a size holds.
    std::string bytes(static_cast<std::size_t>(scan.bytes), '\0');
    utf::encodeUtf16(units.data(), scan.units, bytes.data());
    return bytes;
}

// Only FILE_APPEND_DATA for writing: every write then lands at the end of
// the file as one piece, whoever else appends at the same time. The handle is
// opened without inheritance, so a program started meanwhile never holds it.
// The name is predictable and a temporary folder may be shared (a service's
// C:\Windows\Temp): a link planted at the name is never written through,
// neither a reparse point nor a second name of somebody else's file.
HANDLE openForAppending(const wchar_t* path) {
    HANDLE file = ::CreateFileW(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || info.nNumberOfLinks > 1) {
        ::CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

bool writeWhole(HANDLE file, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

// Appends decimal digits of `value`, at least `width` of them, to `out`.
wchar_t* putNumber(wchar_t* out, unsigned value, int width) {
    wchar_t digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 10);
    while (n < width) digits[n++] = L'0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

char* putNumber(char* out, unsigned value, int width) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 10);
    while (n < width) digits[n++] = '0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

// The name's date without strftime, whose C runtime locks must not be taken
// under the loader's lock: kDateFormat's %Y, %m and %d rendered here, the
// characters between them copied.
constexpr bool loaderRendersDate(const char* format) {
    for (; *format != 0; ++format) {
        if (static_cast<unsigned char>(*format) > 0x7f) return false;
        if (*format != '%') continue;
        ++format;
        if (*format != 'Y' && *format != 'm' && *format != 'd') return false;
    }
    return true;
}
static_assert(loaderRendersDate(daylogname::kDateFormat),
              "the loader's day log name renders %Y, %m, %d and ASCII alone");

// Characters of the name after the folder, with its terminating zero; a
// year of SYSTEMTIME may take five digits.
constexpr std::size_t nameRoom() {
    std::size_t n =
        (sizeof daylogname::kWidePrefix + sizeof daylogname::kWideSuffix) / sizeof(wchar_t) - 1;
    for (const char* f = daylogname::kDateFormat; *f != 0; ++f) {
        if (*f != '%') {
            ++n;
        } else {
            n += *++f == 'Y' ? 5 : 2;
        }
    }
    return n;
}
constexpr std::size_t kNameRoom = nameRoom();

wchar_t* putNameDate(wchar_t* out, const SYSTEMTIME& day) {
    for (const char* f = daylogname::kDateFormat; *f != 0; ++f) {
        if (*f != '%') {
            *out++ = static_cast<wchar_t>(*f);
        } else if (*++f == 'Y') {
            out = putNumber(out, day.wYear, 4);
        } else {
            out = putNumber(out, *f == 'm' ? day.wMonth : day.wDay, 2);
        }
    }
    return out;
}

}  // namespace

std::string dayLogFolder() {
    wchar_t folder[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH + 1) return {};
    return narrow(folder, n);
}

bool appendToFile(const std::string& path, const std::string& bytes) noexcept {
    try {
        const std::wstring wide = widen(path);
        // Without its folder the day log would land wherever the host is.
        if (!widetext::isAbsolute(wide)) return false;
        HANDLE file = openForAppending(wide.c_str());
        if (file == INVALID_HANDLE_VALUE) return false;
        writeWhole(file, bytes.data(), bytes.size());
        ::CloseHandle(file);
        return true;
    } catch (...) {
        return false;
    }
}

// The temporary folder is the account's own: its day log is nobody else's.
bool appendDayLogLine(const std::string& path, const std::string&,
                      const std::string& line) noexcept {
    return appendToFile(path, line);
}

std::string ownDayLogFile(const std::string& path) {
    return path;
}

std::string dayLogFileFor(const std::string& path) {
    return path;
}

bool localTime(std::time_t when, std::tm* out) noexcept {
    // The C runtime's buffer is per thread; copied out at once.
    const std::tm* local = std::localtime(&when);
    if (local == nullptr) return false;
    *out = *local;
    return true;
}

// Under the loader lock: the stamp comes from the kernel (the C locale's form
// of "%Y-%m-%d %X"), the path and the line are built on the stack, and the
// file is written with kernel calls alone.
void appendLoaderLine(const char* const* pieces, std::size_t count) noexcept {
    SYSTEMTIME now;
    ::GetLocalTime(&now);

    wchar_t path[MAX_PATH + 1 + kNameRoom];
    const DWORD folder = ::GetTempPathW(MAX_PATH + 1, path);
    if (folder == 0 || folder > MAX_PATH) return;
    wchar_t* p = path + folder;
    for (const wchar_t* s = daylogname::kWidePrefix; *s != 0; ++s) *p++ = *s;
    p = putNameDate(p, now);
    for (const wchar_t* s = daylogname::kWideSuffix; *s != 0; ++s) *p++ = *s;
    *p = 0;

    char line[512];
    char* const end = line + sizeof line - 1;
    char* q = putNumber(line, now.wYear, 4);
    *q++ = '-';
    q = putNumber(q, now.wMonth, 2);
    *q++ = '-';
    q = putNumber(q, now.wDay, 2);
    *q++ = ' ';
    q = putNumber(q, now.wHour, 2);
    *q++ = ':';
    q = putNumber(q, now.wMinute, 2);
    *q++ = ':';
    q = putNumber(q, now.wSecond, 2);
    *q++ = '\t';
    for (std::size_t i = 0; i < count; ++i) {
        for (const char* s = pieces[i]; s != nullptr && *s != 0 && q < end; ++s) *q++ = *s;
    }
    *q++ = '\n';

    HANDLE file = openForAppending(path);
    if (file == INVALID_HANDLE_VALUE) return;
    writeWhole(file, line, static_cast<std::size_t>(q - line));
    ::CloseHandle(file);
}

void* mapPages(std::size_t bytes) noexcept {
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmapPages(void* data, std::size_t) noexcept {
    ::VirtualFree(data, 0, MEM_RELEASE);
}

// Windows has no moving of committed pages: a larger block, and a copy.
void* remapPages(void* data, std::size_t oldBytes, std::size_t newBytes) noexcept {
    void* p = mapPages(newBytes);
    if (p == nullptr) return nullptr;
    std::memcpy(p, data, oldBytes < newBytes ? oldBytes : newBytes);
    unmapPages(data, oldBytes);
    return p;
}

void adviseHugePages(void*, std::size_t) noexcept {}

}  // namespace sysfiles
