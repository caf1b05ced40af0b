#include "ProcessGauges.h"

#include <windows.h>
#include <psapi.h>

#include <cstdint>

namespace kvsoak {

const bool kDescriptorsSettleInWarmUp = true;
const char* const kHeapUnmeasuredReason = "the C runtime's heap keeps no total";

// The C runtime's heap is the process heap: there is no arena to choose.
void useOneMallocArena() {}

int openDescriptors() {
    DWORD handles = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &handles) && handles > 0) {
        return static_cast<int>(handles);
    }
    // A process always holds some handles; wine reports none, as it keeps no
    // count. Then each handle value (a multiple of 4) is asked about, up to
    // far more handles than the soak's process holds.
    int open = 0;
    for (std::uintptr_t value = 4; value < 4 * 65536; value += 4) {
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++open;
    }
    return open;
}

// The commit charge: the private memory committed to this process, which
// Windows shows as its private bytes (PrivateUsage holds the same figure, but
// wine fills in only this one).
std::size_t residentBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.PagefileUsage;
}

// msvcrt's heap keeps no running total of the bytes it has handed out.
std::optional<std::size_t> heapBytesInUse() {
    return std::nullopt;
}

}  // namespace kvsoak
