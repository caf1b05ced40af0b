// The host platform's native add-in interface, as this component uses it.
//
// The host calls the component's operations by their position in its tables of
// virtual operations, and the component calls two operations of the host's
// objects by position. The order of every declaration below is therefore part
// of the binary interface: do not reorder, insert or remove anything.
//
// One declaration serves four targets. On Linux the host is built with GCC and
// the Itanium layout holds. On Windows it is built with Microsoft's compiler,
// whose layout differs in two ways that matter here: a virtual destructor
// takes one slot (a "deleting destructor" with a flags argument, bit 0 meaning
// "also free the memory") where GCC makes two, and on x86 member functions
// use the thiscall convention. MinGW's GCC gives Itanium destructors, so there
// each interface declares the single slot itself, as an ordinary virtual
// function, and keeps its real destructor out of the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// The layout check sets this to 0 on Windows to build the ordinary declaration
// once, and shows that it would notice.
#ifndef KV_HOST_MICROSOFT_LAYOUT
#if defined(_WIN32) && defined(__GNUC__)
#define KV_HOST_MICROSOFT_LAYOUT 1
#else
#define KV_HOST_MICROSOFT_LAYOUT 0
#endif
#endif

#if KV_HOST_MICROSOFT_LAYOUT && defined(__i386__)
#define KV_HOST_CALL __attribute__((thiscall))
#else
#define KV_HOST_CALL
#endif

#if KV_HOST_MICROSOFT_LAYOUT
// Microsoft's single destructor slot. Implementations end the object (and free
// it when bit 0 of `flags` is set) and return its address.
#define KV_HOST_DESTRUCTOR(Class)                                               \
public:                                                                         \
    virtual void* KV_HOST_CALL deletingDestructor(unsigned int flags) = 0;     \
                                                                                \
protected:                                                                      \
    ~Class() = default;                                                         \
                                                                                \
public:
#else
#define KV_HOST_DESTRUCTOR(Class) \
public:                           \
    virtual ~Class() = default;
#endif

// The host's interface identifier, one of the value kinds of its record.
struct HostInterfaceId {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

// The host's value record. Its declaration is a union of the value kinds, the
// largest of which is the C library's struct tm, then a 32-bit element count,
// then the 16-bit type code; its size and the offsets the component uses
// therefore follow the target's struct tm and alignment rules (pinned below).
// The component touches only the value, the text length and the type code.
struct _tVariant {
    union {
        bool bVal;
        std::int32_t lVal;
        std::int64_t llVal;
        double dblVal;
        std::tm tmVal;
        struct {
            void* pInterfaceVal;
            HostInterfaceId InterfaceID;
        };
        struct {
            char* pstrVal;
            std::uint32_t strLen;
        };
        struct {
            char16_t* pwstrVal;
            std::uint32_t wstrLen;
        };
    };
    std::uint32_t cbElements;
    std::uint16_t vt;
};

// Every target's record, as its compiler lays out the host's declaration.
// (These are derived from that declaration, not read off the platform.)
#if defined(__x86_64__) && defined(__linux__)
static_assert(sizeof(_tVariant) == 64, "Linux x86_64: the record is 64 bytes");
static_assert(offsetof(_tVariant, wstrLen) == 8, "Linux x86_64: text length at 8");
static_assert(offsetof(_tVariant, cbElements) == 56, "Linux x86_64: element count at 56");
static_assert(offsetof(_tVariant, vt) == 60, "Linux x86_64: type code at 60");
#elif defined(__i386__) && defined(__linux__)
// struct tm is 44 bytes and 8-byte members are aligned to 4 inside structures.
static_assert(sizeof(_tVariant) == 52, "Linux i386: the record is 52 bytes");
static_assert(offsetof(_tVariant, wstrLen) == 4, "Linux i386: text length at 4");
static_assert(offsetof(_tVariant, cbElements) == 44, "Linux i386: element count at 44");
static_assert(offsetof(_tVariant, vt) == 48, "Linux i386: type code at 48");
#elif defined(_WIN64)
// struct tm is 36 bytes; the union is aligned to 8.
static_assert(sizeof(_tVariant) == 48, "Windows x64: the record is 48 bytes");
static_assert(offsetof(_tVariant, wstrLen) == 8, "Windows x64: text length at 8");
static_assert(offsetof(_tVariant, cbElements) == 40, "Windows x64: element count at 40");
static_assert(offsetof(_tVariant, vt) == 44, "Windows x64: type code at 44");
#elif defined(_WIN32)
static_assert(sizeof(_tVariant) == 48, "Windows x86: the record is 48 bytes");
static_assert(offsetof(_tVariant, wstrLen) == 4, "Windows x86: text length at 4");
static_assert(offsetof(_tVariant, cbElements) == 40, "Windows x86: element count at 40");
static_assert(offsetof(_tVariant, vt) == 44, "Windows x86: type code at 44");
#else
#error "no record layout is known for this target"
#endif
static_assert(offsetof(_tVariant, llVal) == 0 && offsetof(_tVariant, pwstrVal) == 0,
              "the value is at the record's start");

// Type codes the component reads and writes.
enum VariantType : std::uint16_t {
    VTYPE_EMPTY = 0,
    VTYPE_BOOL = 11,
    VTYPE_I8 = 17,
    VTYPE_PWSTR = 22,
};

// The host's memory manager. Only allocation, its first operation after the
// destructor, is ever called; the host owns every block it hands out.
class IMemoryManager {
    KV_HOST_DESTRUCTOR(IMemoryManager)
    virtual bool KV_HOST_CALL AllocMemory(void** block, unsigned long size) = 0;
};

// The host's connection object. The component calls its tenth operation after
// the destructor at the end of Open and DeviceTest and relies on nothing it does.
class IAddInDefBase {
    KV_HOST_DESTRUCTOR(IAddInDefBase)
    virtual void KV_HOST_CALL hostSlot3() = 0;
    virtual void KV_HOST_CALL hostSlot4() = 0;
    virtual void KV_HOST_CALL hostSlot5() = 0;
    virtual void KV_HOST_CALL hostSlot6() = 0;
    virtual void KV_HOST_CALL hostSlot7() = 0;
    virtual void KV_HOST_CALL hostSlot8() = 0;
    virtual void KV_HOST_CALL hostSlot9() = 0;
    virtual void KV_HOST_CALL hostSlot10() = 0;
    virtual void KV_HOST_CALL hostSlot11() = 0;
    virtual void KV_HOST_CALL deviceOperationDone() = 0;
};

class IInitDoneBase {
    KV_HOST_DESTRUCTOR(IInitDoneBase)
    virtual bool KV_HOST_CALL Init(void* connection) = 0;
    virtual bool KV_HOST_CALL setMemManager(void* memoryManager) = 0;
    virtual long KV_HOST_CALL GetInfo() = 0;
    virtual void KV_HOST_CALL Done() = 0;
};

class ILanguageExtenderBase {
    KV_HOST_DESTRUCTOR(ILanguageExtenderBase)
    virtual bool KV_HOST_CALL RegisterExtensionAs(char16_t** name) = 0;
    virtual long KV_HOST_CALL GetNProps() = 0;
    virtual long KV_HOST_CALL FindProp(const char16_t* name) = 0;
    virtual char16_t* KV_HOST_CALL GetPropName(long propNum, long propAlias) = 0;
    virtual bool KV_HOST_CALL GetPropVal(long propNum, _tVariant* value) = 0;
    virtual bool KV_HOST_CALL SetPropVal(long propNum, _tVariant* value) = 0;
    virtual bool KV_HOST_CALL IsPropReadable(long propNum) = 0;
    virtual bool KV_HOST_CALL IsPropWritable(long propNum) = 0;
    virtual long KV_HOST_CALL GetNMethods() = 0;
    virtual long KV_HOST_CALL FindMethod(const char16_t* name) = 0;
    virtual char16_t* KV_HOST_CALL GetMethodName(long lMethodNum, long lMethodAlias) = 0;
    virtual long KV_HOST_CALL GetNParams(long lMethodNum) = 0;
    virtual bool KV_HOST_CALL GetParamDefValue(long lMethodNum, long paramNum,
                                               _tVariant* value) = 0;
    virtual bool KV_HOST_CALL HasRetVal(long lMethodNum) = 0;
    virtual bool KV_HOST_CALL CallAsProc(long lMethodNum, _tVariant* parameters, long count) = 0;
    virtual bool KV_HOST_CALL CallAsFunc(long lMethodNum, _tVariant* result,
                                         _tVariant* parameters, long count) = 0;
};

class LocaleBase {
    KV_HOST_DESTRUCTOR(LocaleBase)
    virtual void KV_HOST_CALL SetLocale(const char16_t* locale) = 0;
};

class IComponentBase : public IInitDoneBase, public ILanguageExtenderBase, public LocaleBase {
#if KV_HOST_MICROSOFT_LAYOUT
protected:
    ~IComponentBase() = default;
#else
public:
    ~IComponentBase() override = default;
#endif
};

// Ends an object that the host hands back, through its own destructor slot.
inline void destroyComponent(IComponentBase* object) {
#if KV_HOST_MICROSOFT_LAYOUT
    // One override serves all three bases; the call goes through the first.
    static_cast<IInitDoneBase*>(object)->deletingDestructor(1);
#else
    delete object;
#endif
}

// The entry points the host looks up by name, with C linkage and undecorated
// names (on Windows the exports are listed in the library's module definition).
#ifdef _WIN32
#define KV_EXPORT extern "C"
#else
#define KV_EXPORT extern "C" __attribute__((visibility("default")))
#endif
