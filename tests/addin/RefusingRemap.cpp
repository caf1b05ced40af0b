#include "RefusingRemap.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {
std::atomic<long> g_refused{0};
}  // namespace

// Exported from the program (the project builds with hidden visibility, and
// CMakeLists.txt asks the linker for the export): the dynamic loader binds
// the library's reference to it, as the program comes first in the global
// scope. The header's declaration fixes the signature for each target.
extern "C" __attribute__((visibility("default"))) void* mremap(void*, std::size_t, std::size_t,
                                                                 int, ...) noexcept {
    ++g_refused;
    errno = ENOMEM;
    return MAP_FAILED;
}

namespace kvtest {

long refusedRemaps() {
    return g_refused.load();
}

}  // namespace kvtest
