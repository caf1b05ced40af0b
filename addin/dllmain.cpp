// The library's entry points: the three functions the host looks up, and the
// hooks the dynamic loader runs at load and unload.
#include <cstdint>

#include "AddInNative.h"
#include "Guard.h"
#include "LogToFile.h"
#include "Texts.h"

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

KV_EXPORT const char16_t* GetClassNames() {
    return texts::kClassName;
}

KV_EXPORT long GetClassObject(const char16_t* wsName, IComponentBase** pInterface) {
    return guarded("GetClassObject", 0L, [&]() -> long {
        LogToFile::log("GetClassObject", ", wsName:", wsName, ", pInterface:", pInterface);
        if (pInterface == nullptr) return -1;
        if (*pInterface != nullptr) return 0;
        LogToFile::log("GetClassObject",
                       ", start create : ", reinterpret_cast<std::intptr_t>(*pInterface));
        // The class name is not compared: the component offers one class.
        *pInterface = new CAddInNative;
        const long address = static_cast<long>(reinterpret_cast<std::intptr_t>(*pInterface));
        LogToFile::log("GetClassObject", ", return: ", address);
        return address;
    });
}

KV_EXPORT long DestroyObject(IComponentBase** pIntf) {
    return guarded("DestroyObject", -1L, [&]() -> long {
        IComponentBase* object = pIntf == nullptr ? nullptr : *pIntf;
        LogToFile::log("DestroyObject", "*pIntf=", object);
        if (object == nullptr) return -1;
        delete object;
        *pIntf = nullptr;
        return 0;
    });
}

__attribute__((constructor)) static void start() {
    LogToFile::log(texts::kLoadedBanner, texts::kVersion, texts::kLoadedTail);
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
    LogToFile::log(texts::kUnloadedBanner);
#ifdef KV_STATIC_CXX_RUNTIME
    __gnu_cxx::__freeres();
#endif
}
