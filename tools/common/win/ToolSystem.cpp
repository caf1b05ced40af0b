/*
 * Windows versions of the same calls. Paths cross the interface as UTF-8; they are widened with
 * widetext before each wide API call and narrowed on return. Failures are reported as the system's
 * words followed by the error number. Console output goes through a streambuf that turns buffered
 * UTF-8 into UTF-16 for WriteConsoleW. The port probe is a non-blocking connect followed by
 * select. The state kept across calls is the console stop handler and the stream buffers that
 * showUnicodeOnConsole installs.
 */
#include "ToolSystem.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <vector>

#include "Utf8Prefix.h"
#include "WideText.h"

namespace toolsys {

namespace {

using widetext::widen;
using widetext::narrow;

// Code 5 gives its words followed by " (error 5)", or just "error 5" when systemWords has none.
std::string systemMessage(DWORD code) {
    const std::string words = widetext::systemWords(code);
    const std::string number = "error " + std::to_string(code);
    return words.empty() ? number : words + " (" + number + ")";
}

}  // namespace

// A path without a folder is opened from the program's folder and the
// system's alone, never from the current folder, where anyone may leave a
// DLL of that name.
void* openLibrary(const std::string& path, std::string& error) {
    // A path that names a folder is loaded with LOAD_WITH_ALTERED_SEARCH_PATH, so the library's
    // own dependencies are looked for beside it; a bare name passes no flag.
    const HMODULE library =
        ::LoadLibraryExW(widen(path).c_str(), nullptr,
                         namesFolder(path) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    // GetLastError is read at once, before another call can overwrite it.
    if (library == nullptr) error = systemMessage(::GetLastError());
    return reinterpret_cast<void*>(library);
}

void* librarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(void* library) {
    ::FreeLibrary(static_cast<HMODULE>(library));
}

const char* const kProgramSuffix = ".exe";

std::string makeTemporaryFolder(const std::string& prefix) {
    wchar_t base[MAX_PATH + 1];
    // GetTempPathW returns the length without the null, or the size it needs when the buffer is
    // short, so n > MAX_PATH means the path did not fit; the path ends in a backslash.
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) return {};
    // A name of this process's id and a counter; a folder that exists is
    // someone else's and is passed over.
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        // Each attempt adds 1 to the tick count, so a name that is already taken gives way to a
        // new one.
        const std::wstring folder = std::wstring(base, n) + widen(prefix) + L"-" +
                                    std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                    std::to_wstring(::GetTickCount() + attempt);
        if (::CreateDirectoryW(folder.c_str(), nullptr)) return narrow(folder);
        // Any failure other than an existing name ends the search with "".
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    return {};
}

void ignoreBrokenPipes() {}

std::string programFolder() {
    // A truncated name returns n equal to the buffer size, so the buffer doubles (260, 520, 1040
    // …) until n is below it.
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            const std::wstring executable(path.data(), n);
            return narrow(executable.substr(0, executable.find_last_of(L"\\/") + 1));
        }
        path.resize(path.size() * 2);
    }
}

bool namesFolder(const std::string& path) {
    // A drive colon also counts as a folder, as in "C:x.dll".
    return path.find_first_of("\\/:") != std::string::npos;
}

std::string inCurrentFolder(const std::string& name) {
    return ".\\" + name;
}

bool isTerminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

void useBinaryOutput() {
    // In _O_BINARY mode the runtime stops turning LF into CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
}

void useTextOutput() {
    // Both buffers are flushed first, so bytes already written go out in the mode they were
    // written for.
    std::cout.flush();
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_TEXT);
}

namespace {

// A console's stream: UTF-8 in, UTF-16 out, a character cut by the buffer's
// end kept for the next write.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {
        setp(buffer_, buffer_ + sizeof buffer_);
    }

protected:
    int_type overflow(int_type c) override {
        // Writing out the whole characters leaves at most 3 bytes in the buffer, so there is room
        // to store c; EOF is returned when the console write fails.
        if (!writeWhole()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        // not_eof, so that an EOF argument, meaning only "flush", is not reported as a failure.
        return traits_type::not_eof(c);
    }

    // Called by flush. A character cut short stays buffered.
    int sync() override { return writeWhole() ? 0 : -1; }

private:
    bool writeWhole() {
        const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
        // If the buffer ends with 2 bytes of a 3-byte character, whole is size − 2; those 2 bytes
        // move to the front and the put pointer moves on by 2, so the next write completes the
        // character.
        const std::size_t whole = kvhost::wholeUtf8Prefix(pbase(), size);
        const bool written = write(widen(std::string(pbase(), whole)));
        const std::size_t rest = size - whole;
        std::memmove(buffer_, buffer_ + whole, rest);
        setp(buffer_, buffer_ + sizeof buffer_);
        pbump(static_cast<int>(rest));
        return written;
    }

    bool write(const std::wstring& text) {
        const wchar_t* at = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            DWORD done = 0;
            // The console takes at most 8192 UTF-16 units per call; `done` is how many were
            // written, and a call that writes none stops the loop instead of spinning.
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
            if (!::WriteConsoleW(console_, at, piece, &done, nullptr) || done == 0) return false;
            at += done;
            left -= done;
        }
        return true;
    }

    // The console's handle, not owned here and never closed.
    HANDLE console_;
    char buffer_[4096];
};

void showOnConsole(DWORD which, std::ostream& stream) {
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    // GetConsoleMode fails for files and pipes, so a redirected stream keeps its buffer and its
    // UTF-8 bytes.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode))
        return;
    // Never freed: the C++ runtime flushes the stream at exit, after the
    // program's own objects are gone.
    stream.rdbuf(new ConsoleBuffer(handle));
}

}  // namespace

void showUnicodeOnConsole() {
    showOnConsole(STD_OUTPUT_HANDLE, std::cout);
    showOnConsole(STD_ERROR_HANDLE, std::cerr);
}

void allowQuickRebind(SocketHandle) {}

void sendPromptly(SocketHandle socket) {
    BOOL yes = TRUE;
    ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY,
                 reinterpret_cast<const char*>(&yes), sizeof yes);
}

std::string lastSocketError() {
    return systemMessage(static_cast<DWORD>(::WSAGetLastError()));
}

PortProbe probePort(std::uint32_t networkOrderAddress, std::uint16_t port,
                    std::chrono::milliseconds limit) {
    PortProbe probe;
    WSADATA data;
    // Each probe takes and gives back its own Winsock reference, so it works whether or not the
    // program has started Winsock.
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        probe.reason = "Winsock cannot be started";
        return probe;
    }
    // WSA_FLAG_NO_HANDLE_INHERIT keeps the probe socket out of child processes.
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        probe.error = ::WSAGetLastError();
        probe.reason = systemMessage(static_cast<DWORD>(probe.error));
        ::WSACleanup();
        return probe;
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = networkOrderAddress;
    int failure = 0;
    bool answered = true;
    // After FIONBIO, connect returns WSAEWOULDBLOCK while the connection is under way.
    if (::connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        failure = ::WSAGetLastError();
        if (failure == WSAEWOULDBLOCK) {
            failure = 0;
            // A refused connect shows in the exception set, not as writable.
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            // The limit is split into seconds and microseconds: 1500 ms becomes {1, 500000}. There
            // is a single select, with no retry.
            timeval wait{static_cast<long>(limit.count() / 1000),
                         static_cast<long>(limit.count() % 1000 * 1000)};
            const int ready = ::select(0, nullptr, &writable, &failed, &wait);
            // Both a timeout (0) and SOCKET_ERROR count as no answer.
            if (ready <= 0) {
                answered = false;
            } else if (FD_ISSET(s, &failed)) {
                int size = sizeof failure;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size);
                // A socket in the exception set counts as refused even when SO_ERROR reads 0. A
                // socket that is only writable leaves failure at 0, which means connected.
                if (failure == 0) failure = WSAECONNREFUSED;
            }
        }
    }
    ::closesocket(s);
    ::WSACleanup();
    if (!answered || failure == WSAETIMEDOUT) {
        probe.answer = PortAnswer::silent;
    } else if (failure == WSAECONNREFUSED) {
        probe.answer = PortAnswer::refused;
    } else if (failure != 0) {
        probe.answer = PortAnswer::unreachable;
        probe.error = failure;
        probe.reason = systemMessage(static_cast<DWORD>(failure));
    } else {
        probe.answer = PortAnswer::connected;
    }
    return probe;
}

namespace {

// Set by onStopRequest before the console handler is registered; onConsoleEvent calls it with no
// null check.
void (*g_stopHandler)() = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
    // Other events return FALSE and go on to the next handler in the process's list.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    g_stopHandler();
    // TRUE marks the event as handled, so for Ctrl+C and Ctrl+Break the default handler does not
    // end the process.
    return TRUE;
}

}  // namespace

void onStopRequest(void (*handler)()) {
    g_stopHandler = handler;
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace toolsys
