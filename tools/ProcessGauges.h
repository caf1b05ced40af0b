// What the soak measures of its own process, to tell whether the library
// loses descriptors or memory over thousands of exchanges.
#pragma once

#include <cstddef>
#include <optional>

namespace kvsoak {

// Makes every thread allocate from glibc's main arena, so that the heap's
// figures do not depend on how the threads were spread over arenas. Call it
// before any thread starts.
void useOneMallocArena();

// Descriptors open in this process (/proc/self/fd).
int openDescriptors();

// Resident memory (/proc/self/statm).
std::size_t residentBytes();

// What glibc's allocator has handed out and not had back: its chunks in use
// and its mmapped blocks (mallinfo2). Nothing under AddressSanitizer, whose
// allocator glibc's figures do not see.
std::optional<std::size_t> heapBytesInUse();

}  // namespace kvsoak
