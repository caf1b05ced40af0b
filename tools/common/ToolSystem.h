// What the tools need from the system beside the library's own seams, one
// implementation per platform (posix/, win/): loading the driver library,
// the program's own folder, a probe of a TCP port with a time limit, whether
// a stream is a terminal, and a stop request from the user or a supervisor.
#pragma once

#include "SocketSystem.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace toolsys {

// The library at `path` (as given: no search of the system's folders when
// it names a folder), or null with the system's reason in `error`.
void* openLibrary(const std::string& path, std::string& error);
void* librarySymbol(void* library, const char* name);
void closeLibrary(void* library);

// What an executable's file name ends in: "" or ".exe".
extern const char* const kProgramSuffix;

// A new folder of its own in the system's temporary folder, its name
// starting with `prefix`; "" when none could be made. UTF-8.
std::string makeTemporaryFolder(const std::string& prefix);

// A peer that hangs up must not end the program (SIGPIPE on POSIX systems).
void ignoreBrokenPipes();

// The running program's folder with its trailing separator; "" if unknown.
std::string programFolder();
// Whether a path names a folder, so that the library is not searched for.
bool namesFolder(const std::string& path);
// The path of a file in the current folder: "./NAME" or ".\NAME".
std::string inCurrentFolder(const std::string& name);

bool isTerminal(std::FILE* stream);
// Bytes written to stdout go out as they are: no LF becomes CR LF on Windows.
void useBinaryOutput();
// Text for people written to stdout ends its lines as the system's text files
// do: CR LF on Windows, where a report saved to a file is read in Notepad.
void useTextOutput();
// The programs write UTF-8. A Windows console would show those bytes in its
// own code page (866 on a Russian system), so there std::cout and std::cerr,
// when they are a console, write through WriteConsoleW instead; redirected
// to a file or a pipe they stay UTF-8 bytes. POSIX terminals take UTF-8.
void showUnicodeOnConsole();

// A listening socket may take its address again at once after a restart
// (SO_REUSEADDR on POSIX systems; on Windows that option would let another
// program take the port, and the port is free again without it).
void allowQuickRebind(SocketHandle socket);
// Small frames go out at once (TCP_NODELAY).
void sendPromptly(SocketHandle socket);
// The system's words for the last failed socket call on this thread.
std::string lastSocketError();

enum class PortAnswer { connected, refused, silent, unreachable, noSocket };
struct PortProbe {
    PortAnswer answer = PortAnswer::noSocket;
    std::string reason;  // the system's words for `unreachable` and `noSocket`
    int error = 0;       // and its number: errno, or a Windows socket error
};
// A connection of its own to `address`:`port`, given up after `limit`.
PortProbe probePort(std::uint32_t networkOrderAddress, std::uint16_t port,
                    std::chrono::milliseconds limit);

// Calls `handler` once when the user or a supervisor asks the program to
// stop: SIGINT or SIGTERM on POSIX systems, Ctrl+C, Ctrl+Break or closing the
// console on Windows. The handler may only set a flag.
void onStopRequest(void (*handler)());

}  // namespace toolsys
