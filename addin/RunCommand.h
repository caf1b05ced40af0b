// Running another program for the component (adb on the USB route), one
// implementation per platform (posix/, win/).
#pragma once

// Runs `commandLine`, whose first word names a program found on the search
// path, and waits until it ends. 0 when it ended with status 0; otherwise the
// value the log shows: the raw status of the C library's system() on POSIX
// systems, the program's exit code on Windows.
int runCommandLine(const char* commandLine) noexcept;
