// The system's socket types on POSIX systems.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>

// A socket descriptor; -1 when there is none.
using SocketHandle = int;

// Milliseconds from a monotonic clock, in 32 bits. Callers compare unsigned
// differences (now - start), so the wrap every ~49.7 days does no harm.
std::uint32_t GetTickCount();

// Pauses milliseconds * 1000 microseconds (a 32-bit product); a signal does
// not cut the pause short.
void Sleep(int milliseconds);
