// A stand-in for the host platform: it loads the built library (dlopen,
// LoadLibraryW) and calls the component only by slot number, never through
// the project's own declarations, so that a change in the table's order
// fails a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// The component's operations, numbered by their position in the main table
// of a GCC-built host (the Itanium layout: two destructor entries first, then
// every operation of the three bases). A host built with Microsoft's compiler
// has one destructor slot per table and reaches the operations of the second
// and third base only through those bases' own tables: Component::call does
// the same on Windows.
enum Slot : int {
    kSlotDestructor = 0,
    kSlotDeletingDestructor = 1,
    kSlotInit = 2,
    kSlotSetMemManager = 3,
    kSlotGetInfo = 4,
    kSlotDone = 5,
    kSlotRegisterExtensionAs = 6,
    kSlotGetNProps = 7,
    kSlotFindProp = 8,
    kSlotGetPropName = 9,
    kSlotGetPropVal = 10,
    kSlotSetPropVal = 11,
    kSlotIsPropReadable = 12,
    kSlotIsPropWritable = 13,
    kSlotGetNMethods = 14,
    kSlotFindMethod = 15,
    kSlotGetMethodName = 16,
    kSlotGetNParams = 17,
    kSlotGetParamDefValue = 18,
    kSlotHasRetVal = 19,
    kSlotCallAsProc = 20,
    kSlotCallAsFunc = 21,
    kSlotSetLocale = 22,
};
// The language-extender part's own table starts with RegisterExtensionAs at
// slot 2; the locale part's with SetLocale at slot 2.
inline constexpr int kExtenderSlotOffset = kSlotRegisterExtensionAs - 2;

// What differs between the targets: the host's value record (its union
// holds the C library's struct tm, whose size and alignment follow the
// target), the destructor slots of each table, and so the slot of the host
// connection's operation that the component calls (counted from 1).
#if defined(_WIN32)
inline constexpr std::size_t kRecordSize = 48;
inline constexpr std::size_t kRecordAlignment = 8;
inline constexpr std::size_t kLengthOffset = sizeof(void*);
inline constexpr std::size_t kTypeOffset = 44;
inline constexpr int kDestructorSlots = 1;
#elif defined(__i386__)
inline constexpr std::size_t kRecordSize = 52;
inline constexpr std::size_t kRecordAlignment = 4;
inline constexpr std::size_t kLengthOffset = 4;
inline constexpr std::size_t kTypeOffset = 48;
inline constexpr int kDestructorSlots = 2;
#else
inline constexpr std::size_t kRecordSize = 64;
inline constexpr std::size_t kRecordAlignment = 8;
inline constexpr std::size_t kLengthOffset = 8;
inline constexpr std::size_t kTypeOffset = 60;
inline constexpr int kDestructorSlots = 2;
#endif
inline constexpr int kConnectionNotifySlot = kDestructorSlots + 10;

// How the host calls every table entry but the destructor: on 32-bit Windows
// stdcall (the object pushed first, the callee pops it with the arguments),
// while the destructor entry keeps the member default, thiscall (the object
// in ECX); elsewhere the ordinary convention with the object first.
#if defined(_WIN32) && defined(__i386__)
#define KV_TEST_HOST_CALL __attribute__((stdcall))
#define KV_TEST_HOST_DESTRUCTOR_CALL __attribute__((thiscall))
#else
#define KV_TEST_HOST_CALL
#define KV_TEST_HOST_DESTRUCTOR_CALL
#endif

// The host's value record, by offsets.
struct Variant {
    alignas(kRecordAlignment) unsigned char bytes[kRecordSize] = {};

    std::uint16_t type() const { return get<std::uint16_t>(kTypeOffset); }
    void setType(std::uint16_t t) { put<std::uint16_t>(kTypeOffset, t); }
    bool boolean() const { return bytes[0] != 0; }
    std::int64_t integer() const { return get<std::int64_t>(0); }
    char16_t* text() const { return get<char16_t*>(0); }
    std::uint32_t length() const { return get<std::uint32_t>(kLengthOffset); }

    static Variant ofText(const char16_t* text);
    static Variant ofBool(bool value);
    static Variant ofInt(std::int64_t value);
    // The text as UTF-8 (empty when there is none).
    std::string utf8() const;

    template <class T>
    T get(std::size_t offset) const {
        T value;
        std::memcpy(&value, bytes + offset, sizeof value);
        return value;
    }
    template <class T>
    void put(std::size_t offset, T value) {
        std::memcpy(bytes + offset, &value, sizeof value);
    }
};
static_assert(sizeof(Variant) == kRecordSize, "records lie back to back");

inline constexpr std::uint16_t kTypeEmpty = 0;
inline constexpr std::uint16_t kTypeBool = 11;
inline constexpr std::uint16_t kTypeInt = 17;
inline constexpr std::uint16_t kTypeText = 22;

// The host's memory manager: allocation is the third entry of its table.
// Records every request; can refuse; frees what it handed out when it goes.
class MemoryManager {
public:
    MemoryManager();
    ~MemoryManager();
    MemoryManager(const MemoryManager&) = delete;
    MemoryManager& operator=(const MemoryManager&) = delete;

    void* object() { return &self_; }
    void refuseAll(bool refuse) { refuse_ = refuse; }
    std::vector<unsigned long> requests() const;
    void clear();

private:
    static bool KV_TEST_HOST_CALL allocate(void* self, void** block, unsigned long size);
    // What the component sees: a table pointer, then the way back to us.
    struct Self {
        void* const* table;
        MemoryManager* owner;
    } self_;
    bool refuse_ = false;
    mutable std::mutex mutex_;
    std::vector<unsigned long> requests_;
    std::vector<void*> blocks_;
};

// The host's connection object: sixteen slots, each recording its number.
class Connection {
public:
    Connection();
    void* object() { return &self_; }
    // Slot numbers counted from 1, as the host's documentation counts them.
    std::vector<int> calls() const;

private:
    template <int N>
    static void KV_TEST_HOST_CALL slot(void* self);
    template <std::size_t... N>
    static const void* const* makeTable(std::index_sequence<N...>);
    struct Self {
        void* const* table;
        Connection* owner;
    } self_;
    mutable std::mutex mutex_;
    std::vector<int> calls_;
};

// One loaded copy of the library.
class Library {
public:
    explicit Library(const std::string& path = defaultPath());
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    static std::string defaultPath();
    void* handle() const { return handle_; }
    const char16_t* getClassNames() const;
    long getClassObject(const char16_t* name, void** variable) const;
    long destroyObject(void** variable) const;

private:
    void* handle_ = nullptr;
    using NamesFn = const char16_t* (*)();
    using CreateFn = long (*)(const char16_t*, void**);
    using DestroyFn = long (*)(void**);
    NamesFn names_ = nullptr;
    CreateFn create_ = nullptr;
    DestroyFn destroy_ = nullptr;
};

// A component object created through the library, called by slot number.
class Component {
public:
    // Creates the object and hands it `memory` and `connection` (either may be
    // null to leave that step out).
    Component(Library& library, MemoryManager* memory, Connection* connection);
    ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    void* object() const { return object_; }
    // Destroys the object now; the destructor then does nothing.
    long destroy();
    // Forgets an object that the test destroyed by other means.
    void abandon() { object_ = nullptr; }

    // Calls the operation `slot` as the target's host does: on Windows through
    // the table of the base that declares it, elsewhere through the main table.
    template <class R, class... Args>
    R call(int slot, Args... args) const {
#if defined(_WIN32)
        if (slot >= kSlotSetLocale) return callAt<R>(2 * sizeof(void*), 1, args...);
        if (slot >= kSlotRegisterExtensionAs) {
            return callAt<R>(sizeof(void*), slot - kSlotRegisterExtensionAs + 1, args...);
        }
        return callAt<R>(0, slot <= kSlotDeletingDestructor ? 0 : slot - 1, args...);
#else
        return callAt<R>(0, slot, args...);
#endif
    }
    // Calls `slot` of the table found at `tableOffset` bytes into the object.
    template <class R, class... Args>
    R callAt(std::size_t tableOffset, int slot, Args... args) const {
        void* part = static_cast<unsigned char*>(object_) + tableOffset;
        void** table = *static_cast<void***>(part);
        if (kDestructorSlots == 1 && slot == 0) {
            auto fn = reinterpret_cast<R(KV_TEST_HOST_DESTRUCTOR_CALL*)(void*, Args...)>(table[slot]);
            return fn(part, args...);
        }
        auto fn = reinterpret_cast<R(KV_TEST_HOST_CALL*)(void*, Args...)>(table[slot]);
        return fn(part, args...);
    }

    // The common calls.
    long findMethod(const char16_t* name) const { return call<long>(kSlotFindMethod, name); }
    // CallAsFunc with `params` (count = params.size()); returns CallAsFunc's result.
    bool callFunction(long method, Variant& result, std::vector<Variant>& params) const;
    // CallAsFunc with the method's usual parameter count of empty records.
    Variant callMethod(long method, std::vector<Variant>* params = nullptr) const;
    // SetParameter("Address", address).
    void setAddress(const std::u16string& address) const;
    // GetLastError: the code, and the message through `message`.
    std::int64_t lastError(std::string* message = nullptr) const;

private:
    Library& library_;
    void* object_ = nullptr;
};

std::u16string utf16(const std::string& utf8);
std::string utf8(const char16_t* text);

// The lines this process adds to today's log file from construction on, each
// without its time stamp. Tests that read the log hold the day_log lock, so
// no other test process writes meanwhile.
class DayLog {
public:
    DayLog();
    void mark();
    std::vector<std::string> lines() const;
    // Whether the lines contain `expected` as a contiguous run.
    bool containsRun(const std::vector<std::string>& expected) const;
    std::size_t count(const std::string& line) const;
    static std::string path();

private:
    std::string path_;
    long long offset_ = 0;
};

}  // namespace kvtest
