// The library's entry points: the three functions the host looks up. The
// hooks the loader runs at load and unload are in posix/ and win/.
#include <cstdint>

#include "AddInNative.h"
#include "Guard.h"
#include "LogToFile.h"
#include "Texts.h"

KV_EXPORT const char16_t* GetClassNames() {
    return texts::kClassName;
}

KV_EXPORT long GetClassObject(const char16_t* wsName, IComponentBase** pInterface) {
    return guarded("GetClassObject", 0L, [&]() -> long {
        LogToFile::log("GetClassObject", ", wsName:", wsName, ", pInterface:", pInterface);
        if (pInterface == nullptr) return -1;
        if (*pInterface != nullptr) return 0;
        LogToFile::log("GetClassObject",
                       ", start create : ", reinterpret_cast<std::uintptr_t>(*pInterface));
        // The class name is not compared: the component offers one class.
        *pInterface = new CAddInNative;
        // The log shows the whole address; the result is a long, which on
        // Windows holds only its low 32 bits (the host reads the variable).
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(*pInterface);
        LogToFile::log("GetClassObject", ", return: ", address);
        return static_cast<long>(address);
    });
}

KV_EXPORT long DestroyObject(IComponentBase** pIntf) {
    return guarded("DestroyObject", -1L, [&]() -> long {
        IComponentBase* object = pIntf == nullptr ? nullptr : *pIntf;
        LogToFile::log("DestroyObject", "*pIntf=", object);
        if (object == nullptr) return -1;
        destroyComponent(object);
        *pIntf = nullptr;
        return 0;
    });
}
