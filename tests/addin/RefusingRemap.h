// This test program's own mremap, which the loaded library's calls reach
// instead of the C library's: it refuses every request, as valgrind and some
// sandboxes do, and counts them.
#pragma once

namespace kvtest {

long refusedRemaps();

}  // namespace kvtest
