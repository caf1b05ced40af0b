// The hook Windows' loader runs when it loads and unloads the library. It
// runs under the loader's lock, where a library may not wait for other
// threads, load libraries or use the C runtime's heap and locks: the load and
// unload lines are written here with kernel calls alone (see SystemFiles).
// Winsock is started and ended by each socket object, never here.
#include <windows.h>

#include "LoadHooks.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            ::DisableThreadLibraryCalls(instance);
            logLibraryLoaded();
            break;
        case DLL_PROCESS_DETACH: logLibraryUnloaded(); break;
        default: break;
    }
    return TRUE;
}
