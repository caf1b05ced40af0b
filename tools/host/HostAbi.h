// The binary interface between the business platform and a native add-in, as
// kvhost sees it from the platform's side. Declared here on purpose rather than
// shared with the library: kvhost calls the component by slot number the way the
// platform does, so a drift in the library's tables fails here, not at a customer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kvhost {

// The driver library of this program's own width: a 32-bit host loads the
// 32-bit library.
#if defined(_WIN32) && defined(__i386__)
inline constexpr char kLibraryFileName[] = "kv_exchange_32.dll";
#elif defined(_WIN32)
inline constexpr char kLibraryFileName[] = "kv_exchange_64.dll";
#elif defined(__i386__)
inline constexpr char kLibraryFileName[] = "libkv_exchange_32.so";
#else
inline constexpr char kLibraryFileName[] = "libkv_exchange_64.so";
#endif

// How the platform calls an operation of an interface, and the entries its
// destructor takes. Linux: the Itanium ABI, two destructor entries (complete
// and deleting), an operation an ordinary function with the object first.
// Windows: Microsoft's layout, one destructor entry (the deleting destructor
// with a flags argument); on x86 every operation is stdcall with the object
// pushed first, on x64 there is one convention.
#if defined(_WIN32) && defined(__i386__)
#define KVHOST_CALL __attribute__((stdcall))
#else
#define KVHOST_CALL
#endif
#if defined(_WIN32)
inline constexpr std::size_t kDestructorEntries = 1;
#else
inline constexpr std::size_t kDestructorEntries = 2;
#endif

// Positions in the component object's main table of virtual operations,
// after its destructor entries.
enum Slot : std::size_t {
    kInit = kDestructorEntries,
    kSetMemManager = kDestructorEntries + 1,
    kGetInfo = kDestructorEntries + 2,
    kDone = kDestructorEntries + 3,
    kRegisterExtensionAs = kDestructorEntries + 4,
    kGetNProps = kDestructorEntries + 5,
    kFindProp = kDestructorEntries + 6,
    kGetPropName = kDestructorEntries + 7,
    kGetPropVal = kDestructorEntries + 8,
    kSetPropVal = kDestructorEntries + 9,
    kIsPropReadable = kDestructorEntries + 10,
    kIsPropWritable = kDestructorEntries + 11,
    kGetNMethods = kDestructorEntries + 12,
    kFindMethod = kDestructorEntries + 13,
    kGetMethodName = kDestructorEntries + 14,
    kGetNParams = kDestructorEntries + 15,
    kGetParamDefValue = kDestructorEntries + 16,
    kHasRetVal = kDestructorEntries + 17,
    kCallAsProc = kDestructorEntries + 18,
    kCallAsFunc = kDestructorEntries + 19,
    kSetLocale = kDestructorEntries + 20,
};

// The platform's own objects are called by position too.
constexpr std::size_t kMemoryAllocSlot = kDestructorEntries;
constexpr std::size_t kConnectionNotifySlot = kDestructorEntries + 9;

// Calls slot `slot` of `object`'s main table. A virtual operation is an
// ordinary function (stdcall on Windows x86) whose first argument is the
// object pointer, which is exactly how the platform calls it.
template <typename Result, typename... Args>
Result callSlot(void* object, std::size_t slot, Args... args) {
    void* const* table = *static_cast<void* const* const*>(object);
    auto function = reinterpret_cast<Result(KVHOST_CALL*)(void*, Args...)>(table[slot]);
    return function(object, args...);
}

enum VariantType : std::uint16_t {
    kEmpty = 0,
    kBool = 11,
    kInt64 = 17,
    kText = 22,
};

// The platform's value record. Its declaration is a union whose largest member
// is the C library's struct tm, then a 32-bit element count and the 16-bit
// type code, so the record's size and the places we use follow the target:
// 64 bytes on x86_64 (value at 0, text length at 8, type code at 60), 52 on
// i386 (8-byte members aligned to 4; length at 4, type code at 48). Only
// those places are defined for us, so the record is kept as raw bytes and
// read through memcpy instead of mirroring the platform's union.
class Variant {
public:
#if defined(_WIN32)
    // struct tm is 36 bytes there and the union is aligned to 8.
    static constexpr std::size_t kSize = 48;
    static constexpr std::size_t kAlignment = 8;
    static constexpr std::size_t kLengthOffset = sizeof(void*);
    static constexpr std::size_t kTypeOffset = 44;
#elif defined(__i386__)
    static constexpr std::size_t kSize = 52;
    static constexpr std::size_t kAlignment = 4;
    static constexpr std::size_t kLengthOffset = 4;
    static constexpr std::size_t kTypeOffset = 48;
#else
    static constexpr std::size_t kSize = 64;
    static constexpr std::size_t kAlignment = 8;
    static constexpr std::size_t kLengthOffset = 8;
    static constexpr std::size_t kTypeOffset = 60;
#endif
    static constexpr std::size_t kValueOffset = 0;

    std::uint16_t type() const { return read<std::uint16_t>(kTypeOffset); }
    bool boolValue() const { return bytes_[kValueOffset] != 0; }
    std::int64_t intValue() const { return read<std::int64_t>(kValueOffset); }
    const char16_t* textPointer() const { return read<const char16_t*>(kValueOffset); }
    std::uint32_t textLength() const { return read<std::uint32_t>(kLengthOffset); }

    // The text stays owned by the caller and must outlive the call.
    void setText(const char16_t* text, std::uint32_t length) {
        write(kValueOffset, text);
        write(kLengthOffset, length);
        write(kTypeOffset, static_cast<std::uint16_t>(kText));
    }

    const unsigned char* bytes() const { return bytes_; }

private:
    template <typename T>
    T read(std::size_t offset) const {
        T value;
        std::memcpy(&value, bytes_ + offset, sizeof value);
        return value;
    }
    template <typename T>
    void write(std::size_t offset, T value) {
        std::memcpy(bytes_ + offset, &value, sizeof value);
    }

    alignas(kAlignment) unsigned char bytes_[kSize] = {};
};
static_assert(sizeof(Variant) == Variant::kSize, "records lie back to back");

// The destructor's entries of the platform's own objects. MinGW's GCC makes
// Itanium destructors, so on Windows the single entry is declared as an
// ordinary virtual function and the real destructor stays out of the table;
// like the platform's, it keeps the compiler's member convention (thiscall
// on x86), not the operations' stdcall. The component never destroys the
// platform's objects.
#if defined(_WIN32)
#define KVHOST_DESTRUCTOR_ENTRIES(Class) \
    ~Class();                            \
    virtual void* deletingDestructor(unsigned) { return this; }
#else
#define KVHOST_DESTRUCTOR_ENTRIES(Class) virtual ~Class();
#endif

// The platform's memory manager: the component allocates every text it hands
// back through the entry after the destructor's. The platform owns those
// blocks; kvhost frees them once it has read a call's results.
class MemoryManager {
public:
    MemoryManager() = default;
    MemoryManager(const MemoryManager&) = delete;
    MemoryManager& operator=(const MemoryManager&) = delete;
    KVHOST_DESTRUCTOR_ENTRIES(MemoryManager)

    virtual bool KVHOST_CALL allocate(void** block, unsigned long size) {
        void* memory = std::malloc(size == 0 ? 1 : size);
        if (memory == nullptr) return false;
        blocks_.push_back(memory);
        ++allocations_;
        *block = memory;
        return true;
    }

    void releaseAll() {
        for (void* block : blocks_) std::free(block);
        blocks_.clear();
    }

    std::size_t allocations() const { return allocations_; }
    std::size_t outstanding() const { return blocks_.size(); }

private:
    std::vector<void*> blocks_;
    std::size_t allocations_ = 0;
};

inline MemoryManager::~MemoryManager() {
    releaseAll();
}

// The platform's connection object. The component calls only the tenth
// operation after the destructor's entries, to say that Open or DeviceTest
// finished; the ones before it exist so that the table has the right shape
// and do nothing.
class HostConnection {
public:
    HostConnection() = default;
    KVHOST_DESTRUCTOR_ENTRIES(HostConnection)
    virtual void KVHOST_CALL unused2() {}
    virtual void KVHOST_CALL unused3() {}
    virtual void KVHOST_CALL unused4() {}
    virtual void KVHOST_CALL unused5() {}
    virtual void KVHOST_CALL unused6() {}
    virtual void KVHOST_CALL unused7() {}
    virtual void KVHOST_CALL unused8() {}
    virtual void KVHOST_CALL unused9() {}
    virtual void KVHOST_CALL unused10() {}
    virtual void KVHOST_CALL operationDone() { ++notifications_; }

    int notifications() const { return notifications_; }

private:
    int notifications_ = 0;
};

inline HostConnection::~HostConnection() = default;

}  // namespace kvhost
