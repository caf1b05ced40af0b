// The host platform's native add-in interface, as this component uses it.
//
// The host calls the component's operations by their position in its tables of
// virtual operations, and the component calls two operations of the host's
// objects by position. The order of every declaration below is therefore part
// of the binary interface: do not reorder, insert or remove anything.
//
// One declaration serves four targets; what differs between Linux (Itanium
// layout) and Windows (Microsoft's layout) comes from HostConventions.h in
// posix/ or win/: the calling convention, the destructor's table entries, how
// entry points are exported, and where the value record's fields fall.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "HostConventions.h"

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

// The target's record, as its compiler lays out the host's declaration.
// (These layouts are derived from that declaration, not read off the platform.)
static_assert(sizeof(_tVariant) == hostrecord::kSize, "the host's record size");
static_assert(offsetof(_tVariant, llVal) == 0 && offsetof(_tVariant, pwstrVal) == 0,
              "the value is at the record's start");
static_assert(offsetof(_tVariant, wstrLen) == hostrecord::kLengthOffset, "the text length");
static_assert(offsetof(_tVariant, cbElements) == hostrecord::kElementCountOffset,
              "the element count");
static_assert(offsetof(_tVariant, vt) == hostrecord::kTypeOffset, "the type code");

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
    KV_HOST_COMPONENT_DESTRUCTOR(IComponentBase)
};

// Ends an object that the host hands back, through its own destructor entry.
void destroyComponent(IComponentBase* object);
