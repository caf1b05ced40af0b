// What the soak measures of its own process, to tell whether the library
// loses descriptors or memory over thousands of exchanges. One implementation
// per platform (posix/, win/): on Windows the descriptors are the process's
// handles (GetProcessHandleCount) and the memory its private bytes
// (GetProcessMemoryInfo), and the heap is not measured.
#pragma once

#include <cstddef>
#include <optional>

namespace kvsoak {

// Makes every thread allocate from glibc's main arena, so that the heap's
// figures do not depend on how the threads were spread over arenas. Call it
// before any thread starts.
void useOneMallocArena();

// Whether the count of descriptors settles only in the warm-up: Windows'
// socket library makes handles of its own on a thread's first use, kept for
// the rest of the process. The count is then taken after the warm-up.
extern const bool kDescriptorsSettleInWarmUp;

// Descriptors open in this process (/proc/self/fd; Windows: its handles).
int openDescriptors();

// Resident memory (/proc/self/statm; Windows: private bytes, the memory
// committed to this process alone).
std::size_t residentBytes();

// What glibc's allocator has handed out and not had back: its chunks in use
// and its mmapped blocks (mallinfo2). Nothing under AddressSanitizer, whose
// allocator glibc's figures do not see, and nothing on Windows.
std::optional<std::size_t> heapBytesInUse();
// Why, when it gives nothing.
extern const char* const kHeapUnmeasuredReason;

}  // namespace kvsoak
