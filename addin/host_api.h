// The host platform's native add-in interface, as this component uses it.
//
// The host calls the component's operations by their position in its tables of
// virtual operations, and the component calls two operations of the host's
// objects by position. The order of every declaration below is therefore part
// of the binary interface: do not reorder, insert or remove anything.
#pragma once

#include <cstddef>
#include <cstdint>

// The host's value record: 64 bytes, of which the component touches the value
// (offset 0), the text length (offset 8) and the type code (offset 60).
struct _tVariant {
    union {
        bool bVal;
        std::int64_t llVal;
        char16_t* pwstrVal;
        unsigned char rawValue[8];
    };
    std::uint32_t wstrLen;
    unsigned char hostReserved[48];
    std::uint16_t vt;
    std::uint16_t hostReservedTail;
};

static_assert(sizeof(_tVariant) == 64, "the host's value record is 64 bytes");
static_assert(offsetof(_tVariant, llVal) == 0, "value at offset 0");
static_assert(offsetof(_tVariant, pwstrVal) == 0, "text pointer at offset 0");
static_assert(offsetof(_tVariant, wstrLen) == 8, "text length at offset 8");
static_assert(offsetof(_tVariant, vt) == 60, "type code at offset 60");

// Type codes the component reads and writes.
enum VariantType : std::uint16_t {
    VTYPE_EMPTY = 0,
    VTYPE_BOOL = 11,
    VTYPE_I8 = 17,
    VTYPE_PWSTR = 22,
};

// The host's memory manager. Only the third slot, allocation, is ever called;
// the host owns every block it hands out.
class IMemoryManager {
public:
    virtual ~IMemoryManager() = default;
    virtual bool AllocMemory(void** block, unsigned long size) = 0;
};

// The host's connection object. The component calls its twelfth slot at the
// end of Open and DeviceTest and relies on nothing it does.
class IAddInDefBase {
public:
    virtual ~IAddInDefBase() = default;
    virtual void hostSlot3() = 0;
    virtual void hostSlot4() = 0;
    virtual void hostSlot5() = 0;
    virtual void hostSlot6() = 0;
    virtual void hostSlot7() = 0;
    virtual void hostSlot8() = 0;
    virtual void hostSlot9() = 0;
    virtual void hostSlot10() = 0;
    virtual void hostSlot11() = 0;
    virtual void deviceOperationDone() = 0;
};

class IInitDoneBase {
public:
    virtual ~IInitDoneBase() = default;
    virtual bool Init(void* connection) = 0;
    virtual bool setMemManager(void* memoryManager) = 0;
    virtual long GetInfo() = 0;
    virtual void Done() = 0;
};

class ILanguageExtenderBase {
public:
    virtual ~ILanguageExtenderBase() = default;
    virtual bool RegisterExtensionAs(char16_t** name) = 0;
    virtual long GetNProps() = 0;
    virtual long FindProp(const char16_t* name) = 0;
    virtual char16_t* GetPropName(long propNum, long propAlias) = 0;
    virtual bool GetPropVal(long propNum, _tVariant* value) = 0;
    virtual bool SetPropVal(long propNum, _tVariant* value) = 0;
    virtual bool IsPropReadable(long propNum) = 0;
    virtual bool IsPropWritable(long propNum) = 0;
    virtual long GetNMethods() = 0;
    virtual long FindMethod(const char16_t* name) = 0;
    virtual char16_t* GetMethodName(long lMethodNum, long lMethodAlias) = 0;
    virtual long GetNParams(long lMethodNum) = 0;
    virtual bool GetParamDefValue(long lMethodNum, long paramNum, _tVariant* value) = 0;
    virtual bool HasRetVal(long lMethodNum) = 0;
    virtual bool CallAsProc(long lMethodNum, _tVariant* parameters, long count) = 0;
    virtual bool CallAsFunc(long lMethodNum, _tVariant* result, _tVariant* parameters,
                            long count) = 0;
};

class LocaleBase {
public:
    virtual ~LocaleBase() = default;
    virtual void SetLocale(const char16_t* locale) = 0;
};

class IComponentBase : public IInitDoneBase, public ILanguageExtenderBase, public LocaleBase {
public:
    ~IComponentBase() override = default;
};
