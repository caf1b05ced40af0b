// Compiled by the layout check with MinGW's GCC, never linked: the host's own
// objects as the component declares them, so that GCC's dump of their tables
// shows the slots at which the component calls them; and, for x86, proof
// that every operation of every table uses the thiscall convention that a
// host built by Microsoft's compiler calls with.
#include <type_traits>

#include "AddInNative.h"
#include "host_api.h"

// Declared only: the probe is compiled for GCC's dump of its tables, never linked.
struct ProbeMemoryManager final : IMemoryManager {
    KV_HOST_DESTRUCTOR_OVERRIDE
    bool KV_HOST_CALL AllocMemory(void**, unsigned long) override { return false; }
};

struct ProbeConnection final : IAddInDefBase {
    KV_HOST_DESTRUCTOR_OVERRIDE
    void KV_HOST_CALL hostSlot3() override {}
    void KV_HOST_CALL hostSlot4() override {}
    void KV_HOST_CALL hostSlot5() override {}
    void KV_HOST_CALL hostSlot6() override {}
    void KV_HOST_CALL hostSlot7() override {}
    void KV_HOST_CALL hostSlot8() override {}
    void KV_HOST_CALL hostSlot9() override {}
    void KV_HOST_CALL hostSlot10() override {}
    void KV_HOST_CALL hostSlot11() override {}
    void KV_HOST_CALL deviceOperationDone() override {}
};

ProbeMemoryManager g_memory;
ProbeConnection g_connection;

#if defined(__i386__) && !defined(KV_LAYOUT_CHECK_ORDINARY_DESTRUCTORS)
template <class T>
struct IsThiscall : std::false_type {};
template <class R, class C, class... A>
struct IsThiscall<R (__attribute__((thiscall)) C::*)(A...)> : std::true_type {};
#define KV_EXPECT_THISCALL(member) \
    static_assert(IsThiscall<decltype(&member)>::value, #member " is not thiscall")

KV_EXPECT_THISCALL(CAddInNative::deletingDestructor);
KV_EXPECT_THISCALL(CAddInNative::Init);
KV_EXPECT_THISCALL(CAddInNative::setMemManager);
KV_EXPECT_THISCALL(CAddInNative::GetInfo);
KV_EXPECT_THISCALL(CAddInNative::Done);
KV_EXPECT_THISCALL(CAddInNative::RegisterExtensionAs);
KV_EXPECT_THISCALL(CAddInNative::GetNProps);
KV_EXPECT_THISCALL(CAddInNative::FindProp);
KV_EXPECT_THISCALL(CAddInNative::GetPropName);
KV_EXPECT_THISCALL(CAddInNative::GetPropVal);
KV_EXPECT_THISCALL(CAddInNative::SetPropVal);
KV_EXPECT_THISCALL(CAddInNative::IsPropReadable);
KV_EXPECT_THISCALL(CAddInNative::IsPropWritable);
KV_EXPECT_THISCALL(CAddInNative::GetNMethods);
KV_EXPECT_THISCALL(CAddInNative::FindMethod);
KV_EXPECT_THISCALL(CAddInNative::GetMethodName);
KV_EXPECT_THISCALL(CAddInNative::GetNParams);
KV_EXPECT_THISCALL(CAddInNative::GetParamDefValue);
KV_EXPECT_THISCALL(CAddInNative::HasRetVal);
KV_EXPECT_THISCALL(CAddInNative::CallAsProc);
KV_EXPECT_THISCALL(CAddInNative::CallAsFunc);
KV_EXPECT_THISCALL(CAddInNative::SetLocale);
KV_EXPECT_THISCALL(IMemoryManager::AllocMemory);
KV_EXPECT_THISCALL(IAddInDefBase::deviceOperationDone);
#endif
