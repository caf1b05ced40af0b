// The hook Windows' loader runs when it loads and unloads the library. It
// runs under the loader's lock, where a library may not wait for other
// threads, load libraries or use the C runtime's heap and locks: the load and
// unload lines are written here with kernel calls alone (see SystemFiles).
// Winsock is started and ended by each socket object, never here.
//
// Thread notifications stay on: the C++ runtime and the thread library are
// linked in statically and clean up a thread's data when it ends.
#include <windows.h>

#include "LoadHooks.h"

#ifdef KV_STATIC_CXX_RUNTIME
// The C++ runtime linked into the library sets aside a pool for exceptions
// when it loads; a host that loads and unloads add-ins would lose it every
// time. Nothing of ours throws once the library is being unloaded.
namespace __gnu_cxx {
void __freeres() noexcept;
}
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH: logLibraryLoaded(); break;
        case DLL_PROCESS_DETACH:
            logLibraryUnloaded();
#ifdef KV_STATIC_CXX_RUNTIME
            // Only when the host unloads the library: at the end of the
            // process the system takes everything back, and other threads
            // may already be gone mid-way.
            if (reserved == nullptr) __gnu_cxx::__freeres();
#endif
            break;
        default: break;
    }
    return TRUE;
}
