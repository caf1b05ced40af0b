/*
 * Reads process gauges on Linux from /proc and glibc's malloc: open descriptors by listing
 * /proc/self/fd, resident memory as statm's resident pages times the page size, and heap bytes
 * from mallinfo2, which is reported as unmeasured under AddressSanitizer. useOneMallocArena limits
 * glibc to a single malloc arena.
 */
#include "ProcessGauges.h"

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
#define KVSOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVSOAK_ASAN 1
#endif
#endif

namespace kvsoak {

const bool kDescriptorsSettleInWarmUp = false;
const char* const kHeapUnmeasuredReason = "AddressSanitizer's allocator";

void useOneMallocArena() {
    mallopt(M_ARENA_MAX, 1);
}

int openDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count - 1;  // the directory's own, open while it is read
}

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::optional<std::size_t> heapBytesInUse() {
#ifdef KVSOAK_ASAN
    return std::nullopt;
#else
    struct mallinfo2 info = mallinfo2();
    // Bytes in chunks handed out from the arena plus bytes in blocks allocated with mmap, so large
    // allocations count too.
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace kvsoak
