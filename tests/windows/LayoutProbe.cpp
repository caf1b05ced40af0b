// Compiled by the layout check with MinGW's GCC, never linked: the host's own
// objects as the component declares them, so that GCC's dump of their tables
// shows the slots at which the component calls them; and, for x86, proof
// that every operation of every table is stdcall and every destructor entry
// thiscall, as a host built by Microsoft's compiler calls them.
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
// A host built by Microsoft's compiler calls every operation stdcall and the
// destructor entry thiscall; a pointer to a member carries its convention in
// its type, so each entry is checked by what it is, not by what it is called.
template <class T>
struct IsStdcall : std::false_type {};
template <class R, class C, class... A>
struct IsStdcall<R (__attribute__((stdcall)) C::*)(A...)> : std::true_type {};
template <class T>
struct IsThiscall : std::false_type {};
template <class R, class C, class... A>
struct IsThiscall<R (__attribute__((thiscall)) C::*)(A...)> : std::true_type {};
#define KV_EXPECT_STDCALL(member) \
    static_assert(IsStdcall<decltype(&member)>::value, #member " is not stdcall")
#define KV_EXPECT_THISCALL(member) \
    static_assert(IsThiscall<decltype(&member)>::value, #member " is not thiscall")

// The component's three tables.
KV_EXPECT_THISCALL(CAddInNative::deletingDestructor);
KV_EXPECT_STDCALL(CAddInNative::Init);
KV_EXPECT_STDCALL(CAddInNative::setMemManager);
KV_EXPECT_STDCALL(CAddInNative::GetInfo);
KV_EXPECT_STDCALL(CAddInNative::Done);
KV_EXPECT_STDCALL(CAddInNative::RegisterExtensionAs);
KV_EXPECT_STDCALL(CAddInNative::GetNProps);
KV_EXPECT_STDCALL(CAddInNative::FindProp);
KV_EXPECT_STDCALL(CAddInNative::GetPropName);
KV_EXPECT_STDCALL(CAddInNative::GetPropVal);
KV_EXPECT_STDCALL(CAddInNative::SetPropVal);
KV_EXPECT_STDCALL(CAddInNative::IsPropReadable);
KV_EXPECT_STDCALL(CAddInNative::IsPropWritable);
KV_EXPECT_STDCALL(CAddInNative::GetNMethods);
KV_EXPECT_STDCALL(CAddInNative::FindMethod);
KV_EXPECT_STDCALL(CAddInNative::GetMethodName);
KV_EXPECT_STDCALL(CAddInNative::GetNParams);
KV_EXPECT_STDCALL(CAddInNative::GetParamDefValue);
KV_EXPECT_STDCALL(CAddInNative::HasRetVal);
KV_EXPECT_STDCALL(CAddInNative::CallAsProc);
KV_EXPECT_STDCALL(CAddInNative::CallAsFunc);
KV_EXPECT_STDCALL(CAddInNative::SetLocale);
// The host's two objects, as the component calls them.
KV_EXPECT_THISCALL(IMemoryManager::deletingDestructor);
KV_EXPECT_STDCALL(IMemoryManager::AllocMemory);
KV_EXPECT_THISCALL(IAddInDefBase::deletingDestructor);
KV_EXPECT_STDCALL(IAddInDefBase::deviceOperationDone);
#endif
