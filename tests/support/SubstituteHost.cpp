/*
 * Plays the host for a component library loaded at run time: Library resolves three exported entry
 * points, and Component creates an object through them and then calls its operations only by
 * position in its function tables. MemoryManager and Connection each present a fake table whose
 * entries are static functions that find their owning object through the pointer stored just after
 * the table, record each call under a mutex, and (for allocation) hand out tracked blocks. Variant
 * reads and writes the host's value record at fixed offsets. DayLog notes where today's log file
 * ends, so that later reads see only lines appended afterwards.
 */
#include "SubstituteHost.h"

#include "DayLogName.h"
#include "TestSystem.h"
#include "utf_reference.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kvtest {

// The length counts UTF-16 units up to the terminator; a null text gets length 0.
Variant Variant::ofText(const char16_t* text) {
    Variant v;
    v.setType(kTypeText);
    v.put<const char16_t*>(0, text);
    std::uint32_t n = 0;
    if (text != nullptr) {
        while (text[n] != 0) ++n;
    }
    v.put<std::uint32_t>(kLengthOffset, n);
    return v;
}

Variant Variant::ofBool(bool value) {
    Variant v;
    v.setType(kTypeBool);
    v.bytes[0] = value ? 1 : 0;
    return v;
}

Variant Variant::ofInt(std::int64_t value) {
    Variant v;
    v.setType(kTypeInt);
    v.put<std::int64_t>(0, value);
    return v;
}

std::string Variant::utf8() const {
    return kvtest::utf8(type() == kTypeText ? text() : nullptr);
}

// ---- MemoryManager

MemoryManager::MemoryManager() {
    // The destructor's entries come first; the component must never call
    // them, and a null entry makes sure a stray call shows.
#if defined(_WIN32)
    static void* const table[2] = {nullptr, reinterpret_cast<void*>(&allocate)};
#else
    // The allocation entry sits after the destructor entries: index 1 with one destructor slot,
    // index 2 with two.
    static void* const table[3] = {nullptr, nullptr, reinterpret_cast<void*>(&allocate)};
#endif
    self_.table = table;
    self_.owner = this;
}

MemoryManager::~MemoryManager() {
    for (void* block : blocks_) std::free(block);
}

bool KV_TEST_HOST_CALL MemoryManager::allocate(void* self, void** block, unsigned long size) {
    // The component passes back the address of self_, whose owner field leads back to this
    // manager.
    MemoryManager* owner = static_cast<Self*>(self)->owner;
    std::lock_guard<std::mutex> lock(owner->mutex_);
    // Every request is recorded, refused ones included.
    owner->requests_.push_back(size);
    if (owner->refuse_) return false;
    // A zero-size request still gets a distinct one-byte block; the fill below then writes no
    // bytes.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) return false;
    // Never zero: the component must write every byte it hands back.
    std::memset(memory, 0xA5, size);
    owner->blocks_.push_back(memory);
    *block = memory;
    return true;
}

std::vector<unsigned long> MemoryManager::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void MemoryManager::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// ---- Connection

template <int N>
void KV_TEST_HOST_CALL Connection::slot(void* self) {
    Connection* owner = static_cast<Self*>(self)->owner;
    std::lock_guard<std::mutex> lock(owner->mutex_);
    // Calls are recorded as N + 1, so table entry 0 shows as slot 1.
    owner->calls_.push_back(N + 1);
}

template <std::size_t... N>
const void* const* Connection::makeTable(std::index_sequence<N...>) {
    static const void* const table[] = {
        reinterpret_cast<const void*>(&slot<static_cast<int>(N)>)...};
    return table;
}

Connection::Connection() {
    self_.table = const_cast<void* const*>(makeTable(std::make_index_sequence<16>()));
    self_.owner = this;
}

std::vector<int> Connection::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// ---- Library

std::string Library::defaultPath() {
    return libraryPath(KV_LIBRARY_PATH);
}

Library::Library(const std::string& path) {
    std::string error;
    handle_ = loadLibrary(path, &error);
    // A missing library or missing entry point throws, so no Library object ever exists without
    // all three functions.
    if (handle_ == nullptr) throw std::runtime_error(error);
    names_ = reinterpret_cast<NamesFn>(librarySymbol(handle_, "GetClassNames"));
    create_ = reinterpret_cast<CreateFn>(librarySymbol(handle_, "GetClassObject"));
    destroy_ = reinterpret_cast<DestroyFn>(librarySymbol(handle_, "DestroyObject"));
    if (names_ == nullptr || create_ == nullptr || destroy_ == nullptr) {
        throw std::runtime_error("the library lacks an entry point");
    }
}

Library::~Library() {
    if (handle_ != nullptr) unloadLibrary(handle_);
}

const char16_t* Library::getClassNames() const {
    return names_();
}

long Library::getClassObject(const char16_t* name, void** variable) const {
    return create_(name, variable);
}

long Library::destroyObject(void** variable) const {
    return destroy_(variable);
}

// ---- Component

Component::Component(Library& library, MemoryManager* memory, Connection* connection)
    : library_(library) {
    // A result of zero or less, or a null object, counts as failure and throws before any table
    // call is attempted.
    if (library_.getClassObject(u"ZEZaraviru", &object_) <= 0 || object_ == nullptr) {
        throw std::runtime_error("GetClassObject created nothing");
    }
    // The connection is handed over (Init) before the memory manager, the order in which both
    // calls are made here.
    if (connection != nullptr) call<bool>(kSlotInit, connection->object());
    if (memory != nullptr) call<bool>(kSlotSetMemManager, memory->object());
}

Component::~Component() {
    // Destroys the object only if it is still held; abandon() clears the pointer to skip this.
    if (object_ != nullptr) library_.destroyObject(&object_);
}

long Component::destroy() {
    return library_.destroyObject(&object_);
}

bool Component::callFunction(long method, Variant& result, std::vector<Variant>& params) const {
    // An empty parameter list is passed as a null pointer with a count of zero.
    return call<bool>(kSlotCallAsFunc, method, static_cast<void*>(&result),
                      static_cast<void*>(params.empty() ? nullptr : params.data()),
                      static_cast<long>(params.size()));
}

Variant Component::callMethod(long method, std::vector<Variant>* params) const {
    static const long kParams[14] = {0, 7, 1, 1, 2, 1, 1, 2, 1, 1, 3, 2, 3, 1};
    // The table gives each method number from 0 to 13 its usual parameter count; any other number
    // gets no parameters.
    std::vector<Variant> own(method >= 0 && method < 14 ? kParams[method] : 0);
    Variant result;
    callFunction(method, result, params != nullptr ? *params : own);
    return result;
}

void Component::setAddress(const std::u16string& address) const {
    std::vector<Variant> params{Variant::ofText(u"Address"), Variant::ofText(address.c_str())};
    callMethod(4, &params);
}

std::int64_t Component::lastError(std::string* message) const {
    std::vector<Variant> params(1);
    // Method 2 writes its message into the single parameter record and returns the code as the
    // result.
    Variant result = callMethod(2, &params);
    if (message != nullptr) *message = params[0].utf8();
    return result.integer();
}

// ---- text

std::u16string utf16(const std::string& utf8) { return ref::decode(utf8).units; }

std::string utf8(const char16_t* text) {
    return text == nullptr ? std::string() : ref::encode(std::u16string(text)).bytes;
}

// ---- DayLog

std::string DayLog::path() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localTime(now, &local);
    return dayLogFolder() + daylogname::fileName(local);
}

DayLog::DayLog() {
    mark();
}

void DayLog::mark() {
    path_ = path();
    std::error_code missing;
    const auto size = std::filesystem::file_size(std::filesystem::u8path(path_), missing);
    // When the file does not exist yet, reading starts at 0, so the whole file counts as new.
    offset_ = missing ? 0 : static_cast<long long>(size);
}

std::vector<std::string> DayLog::lines() const {
    std::vector<std::string> out;
    std::ifstream in(std::filesystem::u8path(path_), std::ios::binary);
    if (!in) return out;
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t tab = line.find('\t');
        // Only the text after the first tab is kept; a line without a tab is kept whole.
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
}

bool DayLog::containsRun(const std::vector<std::string>& expected) const {
    std::vector<std::string> all = lines();
    // An empty expected run is always found.
    return std::search(all.begin(), all.end(), expected.begin(), expected.end()) != all.end();
}

std::size_t DayLog::count(const std::string& line) const {
    std::vector<std::string> all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

}  // namespace kvtest
