// The system's socket types on Windows (Winsock 2).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

// A SOCKET is as wide as a pointer; held signed, INVALID_SOCKET reads as -1.
using SocketHandle = std::intptr_t;

// GetTickCount and Sleep are the kernel's own here: 32-bit milliseconds since
// the system started (wrapping every ~49.7 days, which the callers' unsigned
// differences allow for) and a pause of that many milliseconds.
