// The hooks the dynamic loader runs when it loads and unloads the library.
#include "LoadHooks.h"

__attribute__((constructor)) static void start() {
    logLibraryLoaded();
}

#ifdef KV_STATIC_CXX_RUNTIME
// The C++ runtime linked into the library sets aside a pool for exceptions
// when it loads; a host that loads and unloads add-ins would lose it every
// time. Nothing of ours throws once the library is being unloaded.
namespace __gnu_cxx {
void __freeres() noexcept;
}
#endif

__attribute__((destructor)) static void finish() {
    logLibraryUnloaded();
#ifdef KV_STATIC_CXX_RUNTIME
    __gnu_cxx::__freeres();
#endif
}
