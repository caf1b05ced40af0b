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
#if defined(__i386__)
inline constexpr char kLibraryFileName[] = "libkv_exchange_32.so";
#else
inline constexpr char kLibraryFileName[] = "libkv_exchange_64.so";
#endif

// Positions in the component object's main table of virtual operations. The
// first two are the Itanium ABI's complete and deleting destructors.
enum Slot : std::size_t {
    kCompleteDtor = 0,
    kDeletingDtor = 1,
    kInit = 2,
    kSetMemManager = 3,
    kGetInfo = 4,
    kDone = 5,
    kRegisterExtensionAs = 6,
    kGetNProps = 7,
    kFindProp = 8,
    kGetPropName = 9,
    kGetPropVal = 10,
    kSetPropVal = 11,
    kIsPropReadable = 12,
    kIsPropWritable = 13,
    kGetNMethods = 14,
    kFindMethod = 15,
    kGetMethodName = 16,
    kGetNParams = 17,
    kGetParamDefValue = 18,
    kHasRetVal = 19,
    kCallAsProc = 20,
    kCallAsFunc = 21,
    kSetLocale = 22,
};

// The platform's own objects are called by position too.
constexpr std::size_t kMemoryAllocSlot = 2;
constexpr std::size_t kConnectionNotifySlot = 11;

// Calls slot `slot` of `object`'s main table. Under the Itanium C++ ABI a
// virtual member function is an ordinary function whose first argument is the
// object pointer, which is exactly how the platform calls it.
template <typename Result, typename... Args>
Result callSlot(void* object, std::size_t slot, Args... args) {
    void* const* table = *static_cast<void* const* const*>(object);
    auto function = reinterpret_cast<Result (*)(void*, Args...)>(table[slot]);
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
#if defined(__i386__)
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

// The platform's memory manager: the component allocates every text it hands
// back through slot 2. The platform owns those blocks; kvhost frees them once
// it has read a call's results.
class MemoryManager {
public:
    MemoryManager() = default;
    MemoryManager(const MemoryManager&) = delete;
    MemoryManager& operator=(const MemoryManager&) = delete;
    virtual ~MemoryManager() { releaseAll(); }

    virtual bool allocate(void** block, unsigned long size) {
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

// The platform's connection object. The component calls only slot 11, to say
// that Open or DeviceTest finished; the slots before it exist so that the
// table has the right shape and do nothing.
class HostConnection {
public:
    virtual ~HostConnection() = default;
    virtual void unused2() {}
    virtual void unused3() {}
    virtual void unused4() {}
    virtual void unused5() {}
    virtual void unused6() {}
    virtual void unused7() {}
    virtual void unused8() {}
    virtual void unused9() {}
    virtual void unused10() {}
    virtual void operationDone() { ++notifications_; }

    int notifications() const { return notifications_; }

private:
    int notifications_ = 0;
};

}  // namespace kvhost
