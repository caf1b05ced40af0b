// A host built as the business platform is built on Windows: with
// Microsoft's layout of virtual tables (clang in Microsoft mode) and without
// any C runtime, so that nothing but these declarations decides how the
// component is called. It declares the host interfaces the way such a host
// does (ordinary virtual destructors, one slot each; every other operation
// stdcall, which on x86 pushes the object pointer and lets the callee pop
// it, while the destructor keeps the member default, thiscall), reaches the functions of
// the second and third base through their own subobjects, and hands the
// component a memory manager and a connection object of its own.
//
//   msvc_host DLL TERMINAL REFUSED FAILING TABLE DOWNLOAD DOWNLOAD_EX
//
// TERMINAL is a kvterm answering downloads with its document, REFUSED an
// address where nothing listens, FAILING a kvterm answering downloads with the
// terminal error 1. TABLE is the UTF-8 table to upload; the two downloads are
// written as UTF-8 to DOWNLOAD and DOWNLOAD_EX. Prints one line per check;
// exit status 0 when every check held.

using size_t = decltype(sizeof 0);
using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;

// No system headers are included, so each import below is declared by hand with the stdcall
// convention that the system libraries use.
#define WINAPI __stdcall
// How the host declares the operations of its interfaces.
#define HOSTCALL __stdcall
extern "C" {
// GetStdHandle is only ever asked for standard output, through the value -11 in write.
__declspec(dllimport) void* WINAPI GetStdHandle(unsigned long);
__declspec(dllimport) int WINAPI WriteFile(void*, const void*, unsigned long, unsigned long*, void*);
__declspec(dllimport) int WINAPI ReadFile(void*, void*, unsigned long, unsigned long*, void*);
__declspec(dllimport) void* WINAPI CreateFileW(const wchar_t*, unsigned long, unsigned long, void*,
                                               unsigned long, unsigned long, void*);
__declspec(dllimport) int WINAPI CloseHandle(void*);
__declspec(dllimport) unsigned long WINAPI GetFileSize(void*, unsigned long*);
__declspec(dllimport) void* WINAPI LoadLibraryW(const wchar_t*);
__declspec(dllimport) void* WINAPI GetProcAddress(void*, const char*);
__declspec(dllimport) int WINAPI FreeLibrary(void*);
__declspec(dllimport) void WINAPI ExitProcess(unsigned);
__declspec(dllimport) wchar_t* WINAPI GetCommandLineW();
__declspec(dllimport) void* WINAPI GetProcessHeap();
__declspec(dllimport) void* WINAPI HeapAlloc(void*, unsigned long, size_t);
__declspec(dllimport) int WINAPI HeapFree(void*, unsigned long, void*);
// GetProcessHeaps, HeapLock, HeapUnlock and HeapWalk are used only by bytesInUse to total the busy
// blocks on every heap of the process.
__declspec(dllimport) unsigned long WINAPI GetProcessHeaps(unsigned long, void**);
__declspec(dllimport) int WINAPI HeapLock(void*);
__declspec(dllimport) int WINAPI HeapUnlock(void*);
__declspec(dllimport) int WINAPI HeapWalk(void*, struct HeapEntry*);
}

// Windows' PROCESS_HEAP_ENTRY, as far as a walk reads it.
struct HeapEntry {
    // The walk reads only size and flags; the other fields are there so that each field lands at
    // the offset the system writes.
    void* data;
    unsigned long size;
    unsigned char overhead;
    unsigned char region;
    unsigned short flags;
    void* block;
    unsigned long reserved[3];
};
// 64-bit: 8 + 4 + 1 + 1 + 2 = 16, the block pointer at 16, twelve reserved bytes to 36, padded to
// 40. 32-bit: 4 + 4 + 1 + 1 + 2 + 4 + 12 = 28.
static_assert(sizeof(HeapEntry) == (sizeof(void*) == 8 ? 40 : 28), "PROCESS_HEAP_ENTRY");

// What the compiler may call on its own in a program without a C runtime.
extern "C" {
// The compiler references this symbol from any code that uses floating point, and no C runtime is
// linked to define it.
int _fltused = 0;
// Reached only through an unfilled slot of an abstract table; the process ends at once with status
// 70.
int __cdecl _purecall() {
    ExitProcess(70);
    return 0;
}
// The compiler may turn zero-initialisations such as tVariant params[3] = {} and whole-record
// copies into calls to memset and memcpy, so both are defined here as plain byte loops.
void* __cdecl memset(void* target, int value, size_t size) {
    u8* p = static_cast<u8*>(target);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<u8>(value);
    return target;
}
void* __cdecl memcpy(void* target, const void* source, size_t size) {
    u8* p = static_cast<u8*>(target);
    const u8* q = static_cast<const u8*>(source);
    for (size_t i = 0; i < size; ++i) p[i] = q[i];
    return target;
}
}

// A request for zero bytes is raised to one byte. Every host block, and every object made by new,
// comes from the process heap, so release frees any of them.
void* allocate(size_t size) {
    return HeapAlloc(GetProcessHeap(), 0, size == 0 ? 1 : size);
}
void release(void* block) {
    if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}
// Every new in this program draws from the same heap through allocate, so operator delete and
// release can free each other's blocks.
void* operator new(size_t size) {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    release(block);
}
// The sized form ignores the size because HeapFree finds it from the block itself.
void operator delete(void* block, size_t) noexcept {
    release(block);
}

// ---- The host's declarations, as a host built by Microsoft's compiler has them.

struct HostTm {
    // HostTm holds nine ints, 36 bytes. It is the largest member of the union in tVariant and
    // fixes that union's size.
    int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
struct HostIid {
    u32 data1;
    u16 data2, data3;
    u8 data4[8];
};
// The union's size is set by HostTm and its alignment by long long and double. That gives 40
// bytes, so cbElements and vt follow at 40 and 44.
struct tVariant {
    union {
        bool bVal;
        int lVal;
        long long llVal;
        double dblVal;
        HostTm tmVal;
        struct {
            void* pInterfaceVal;
            HostIid InterfaceID;
        };
        struct {
            char* pstrVal;
            u32 strLen;
        };
        struct {
            wchar_t* pwstrVal;
            u32 wstrLen;
        };
    };
    u32 cbElements;
    u16 vt;
};
// 36 bytes of HostTm are rounded up to 40 by the 8-byte alignment. Add 4 for cbElements and 2 for
// vt, and pad to 48. The same arithmetic holds for 32-bit and 64-bit pointers.
static_assert(sizeof(tVariant) == 48, "the record as Microsoft's compiler lays it out");
static_assert(__builtin_offsetof(tVariant, vt) == 44, "type code at 44");
static_assert(__builtin_offsetof(tVariant, cbElements) == 40, "element count at 40");
static_assert(__builtin_offsetof(tVariant, wstrLen) == sizeof(void*), "length after the pointer");

// These four type codes are the only ones the host writes into a record or compares a result
// against.
enum : u16 { kTypeEmpty = 0, kTypeBool = 11, kTypeInt = 17, kTypeText = 22 };

// The virtual destructor takes the first table slot, so AllocMemory sits at slot 1 and FreeMemory
// at slot 2.
class IMemoryManager {
public:
    virtual ~IMemoryManager() {}
    virtual bool HOSTCALL AllocMemory(void** block, unsigned long size) = 0;
    virtual void HOSTCALL FreeMemory(void** block) = 0;
};

// Each slotN name gives the entry's index after the destructor. deviceOperationDone takes index
// 10, between slot9 and slot11.
class IAddInDefBase {
public:
    virtual ~IAddInDefBase() {}
    virtual void HOSTCALL slot1() = 0;
    virtual void HOSTCALL slot2() = 0;
    virtual void HOSTCALL slot3() = 0;
    virtual void HOSTCALL slot4() = 0;
    virtual void HOSTCALL slot5() = 0;
    virtual void HOSTCALL slot6() = 0;
    virtual void HOSTCALL slot7() = 0;
    virtual void HOSTCALL slot8() = 0;
    virtual void HOSTCALL slot9() = 0;
    // The one the component calls, at the end of Open and DeviceTest.
    virtual void HOSTCALL deviceOperationDone() = 0;
    virtual void HOSTCALL slot11() = 0;
    virtual void HOSTCALL slot12() = 0;
};

// IInitDoneBase is the first base of IComponentBase, so its table is the one at the start of the
// object.
class IInitDoneBase {
public:
    virtual ~IInitDoneBase() {}
    virtual bool HOSTCALL Init(void* connection) = 0;
    virtual bool HOSTCALL setMemManager(void* memoryManager) = 0;
    virtual long HOSTCALL GetInfo() = 0;
    virtual void HOSTCALL Done() = 0;
};

class ILanguageExtenderBase {
public:
    virtual ~ILanguageExtenderBase() {}
    virtual bool HOSTCALL RegisterExtensionAs(wchar_t** name) = 0;
    virtual long HOSTCALL GetNProps() = 0;
    virtual long HOSTCALL FindProp(const wchar_t* name) = 0;
    virtual const wchar_t* HOSTCALL GetPropName(long num, long alias) = 0;
    virtual bool HOSTCALL GetPropVal(long num, tVariant* value) = 0;
    virtual bool HOSTCALL SetPropVal(long num, tVariant* value) = 0;
    virtual bool HOSTCALL IsPropReadable(long num) = 0;
    virtual bool HOSTCALL IsPropWritable(long num) = 0;
    virtual long HOSTCALL GetNMethods() = 0;
    virtual long HOSTCALL FindMethod(const wchar_t* name) = 0;
    virtual const wchar_t* HOSTCALL GetMethodName(long num, long alias) = 0;
    virtual long HOSTCALL GetNParams(long num) = 0;
    virtual bool HOSTCALL GetParamDefValue(long num, long param, tVariant* value) = 0;
    virtual bool HOSTCALL HasRetVal(long num) = 0;
    virtual bool HOSTCALL CallAsProc(long num, tVariant* params, long count) = 0;
    virtual bool HOSTCALL CallAsFunc(long num, tVariant* result, tVariant* params, long count) = 0;
};

class LocaleBase {
public:
    virtual ~LocaleBase() {}
    virtual void HOSTCALL SetLocale(const wchar_t* locale) = 0;
};

// With three polymorphic bases the object carries three table pointers. A call to an operation of
// the second or third base first moves the object pointer to that base's subobject.
class IComponentBase : public IInitDoneBase, public ILanguageExtenderBase, public LocaleBase {
public:
    virtual ~IComponentBase() {}
};

using GetClassNamesFn = const wchar_t* (*)();
using GetClassObjectFn = long (*)(const wchar_t*, IComponentBase**);
using DestroyObjectFn = long (*)(IComponentBase**);

// ---- Output and small text helpers.

int g_failures = 0;

// Both length overloads count units up to the terminating zero; a null pointer must not be passed.
size_t length(const char* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}
size_t length(const wchar_t* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// The write goes straight to standard output, with no buffering and no check of the result.
void write(const char* text, size_t size) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text, static_cast<unsigned long>(size),
              &written, nullptr);
}
void write(const char* text) {
    write(text, length(text));
}
// The digits are produced least significant first and then reversed: 305 gives 5, 0, 3 and is
// written as "305". Ten digits cover any u32, well within twelve.
void writeNumber(u32 value) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char out[12];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    write(out, static_cast<size_t>(n));
}

// Each check prints one line, ok or FAIL followed by its description. g_failures decides run's
// exit status.
void check(bool ok, const char* what) {
    write(ok ? "ok    " : "FAIL  ");
    write(what);
    write("\r\n");
    if (!ok) ++g_failures;
}

// A growable byte string on the process heap.
struct Bytes {
    char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    // The buffer grows while one slot is still free, so data[size] can always hold a terminating
    // zero. Capacity runs 256, 512, 1024 and so on.
    void push(char c) {
        if (size + 1 >= capacity) {
            size_t larger = capacity == 0 ? 256 : capacity * 2;
            char* more = static_cast<char*>(allocate(larger));
            for (size_t i = 0; i < size; ++i) more[i] = data[i];
            release(data);
            data = more;
            capacity = larger;
        }
        data[size++] = c;
        data[size] = 0;
    }
    void append(const char* text) {
        for (; *text != 0; ++text) push(*text);
    }
    ~Bytes() { release(data); }
};

// UTF-8 text as UTF-16 in a fresh heap block, zero-terminated.
wchar_t* toUtf16(const char* text, size_t size, size_t* units) {
    // One UTF-16 unit per input byte plus the terminator is enough. A byte makes at most one unit,
    // and only a four-byte sequence makes two.
    wchar_t* out = static_cast<wchar_t*>(allocate((size + 1) * sizeof(wchar_t)));
    size_t n = 0;
    const u8* s = reinterpret_cast<const u8*>(text);
    for (size_t i = 0; i < size;) {
        u32 c = s[i];
        // The lead byte fixes the number of continuation bytes. The bits it keeps are masked
        // first: E2 keeps 0x2.
        size_t extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        if (extra == 1) c &= 0x1F;
        if (extra == 2) c &= 0x0F;
        if (extra == 3) c &= 0x07;
        // Continuation bytes are shifted in six bits at a time, stopping at the end of the input.
        // E2 82 AC gives (0x2 << 6 | 0x02) = 0x82, then (0x82 << 6 | 0x2C) = 0x20AC.
        for (size_t k = 1; k <= extra && i + k < size; ++k) c = (c << 6) | (s[i + k] & 0x3F);
        i += extra + 1;
        // Code points above the 16-bit range become a surrogate pair. U+1F600 minus 0x10000 is
        // 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out[n++] = static_cast<wchar_t>(0xD800 + (c >> 10));
            out[n++] = static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        } else {
            out[n++] = static_cast<wchar_t>(c);
        }
    }
    out[n] = 0;
    if (units != nullptr) *units = n;
    return out;
}

// appendUtf8 is the reverse of toUtf16. It appends to out, so one Bytes can collect several texts.
void appendUtf8(Bytes& out, const wchar_t* text, size_t units) {
    for (size_t i = 0; i < units; ++i) {
        u32 c = static_cast<u16>(text[i]);
        // A high surrogate is joined with the unit that follows it only when such a unit exists. A
        // high surrogate as the last unit is encoded on its own.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is then written as
            // four bytes.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<u16>(text[i + 1]) - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out.push(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push(static_cast<char>(0xC0 | (c >> 6)));
            out.push(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push(static_cast<char>(0xE0 | (c >> 12)));
            out.push(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push(static_cast<char>(0xF0 | (c >> 18)));
            out.push(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

// The comparison is done in UTF-8: the host's text is encoded and compared byte for byte. A null
// text never matches.
bool sameText(const wchar_t* text, const char* utf8) {
    if (text == nullptr) return false;
    Bytes bytes;
    appendUtf8(bytes, text, length(text));
    size_t n = length(utf8);
    if (bytes.size != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (bytes.data[i] != utf8[i]) return false;
    }
    return true;
}

// The file is opened for reading with read sharing allowed and must already exist. Its bytes are
// appended to out in chunks of 2048.
bool readFile(const wchar_t* path, Bytes& out) {
    void* file = CreateFileW(path, 0x80000000ul /* GENERIC_READ */, 1, nullptr, 3 /* OPEN_EXISTING */,
                             0x80, nullptr);
    if (file == reinterpret_cast<void*>(-1)) return false;
    char buffer[2048];
    for (;;) {
        unsigned long got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
        for (unsigned long i = 0; i < got; ++i) out.push(buffer[i]);
    }
    CloseHandle(file);
    return true;
}

// CREATE_ALWAYS truncates any existing file. An empty Bytes still creates the file but skips
// WriteFile, since data is then null.
bool writeFile(const wchar_t* path, const Bytes& bytes) {
    void* file = CreateFileW(path, 0x40000000ul /* GENERIC_WRITE */, 0, nullptr, 2 /* CREATE_ALWAYS */,
                             0x80, nullptr);
    if (file == reinterpret_cast<void*>(-1)) return false;
    unsigned long written = 0;
    const bool ok = bytes.size == 0 ||
                    (WriteFile(file, bytes.data, static_cast<unsigned long>(bytes.size), &written,
                               nullptr) &&
                     written == bytes.size);
    CloseHandle(file);
    return ok;
}

// ---- The host's objects.

// Records every block the component asks for, to see that each one comes
// back in a result; can refuse.
class HostMemory : public IMemoryManager {
public:
    // Each block records its address and its requested size. handedOver is set once receive has
    // seen that address come back in a result.
    struct Block {
        void* address;
        unsigned long size;
        bool handedOver;
    };
    // The request is refused when refuse is set or when all kMax records are used. A refusal
    // leaves *block as the caller passed it.
    bool HOSTCALL AllocMemory(void** block, unsigned long size) override {
        if (refuse || count == kMax) return false;
        void* memory = allocate(size);
        // Never zero: the component must write every byte it hands back.
        memset(memory, 0xA5, size);
        // A block is recorded only when it is allocated. FreeMemory does not remove the record.
        blocks[count++] = Block{memory, size, false};
        *block = memory;
        return true;
    }
    // FreeMemory frees the block and clears the caller's pointer, so the caller cannot use it
    // again by mistake.
    void HOSTCALL FreeMemory(void** block) override {
        release(*block);
        *block = nullptr;
    }
    // A text handed back: its block must be one of ours, of exactly
    // (length + 1) x 2 bytes and terminated.
    bool receive(const wchar_t* text, u32 units) {
        for (int i = 0; i < count; ++i) {
            if (blocks[i].address != text) continue;
            blocks[i].handedOver = true;
            // A text of 10 units must sit in a block of exactly 22 bytes, with a zero at index 10.
            // An address the host never allocated fails.
            return blocks[i].size == (units + 1) * 2 && text[units] == 0;
        }
        return false;
    }
    // notHandedOver counts recorded blocks whose address never came back through receive, whether
    // or not they were freed since.
    int notHandedOver() const {
        int n = 0;
        for (int i = 0; i < count; ++i) n += blocks[i].handedOver ? 0 : 1;
        return n;
    }
    // kMax bounds the records. After 4096 requests every further allocation is refused.
    static constexpr int kMax = 4096;
    Block blocks[kMax];
    int count = 0;
    bool refuse = false;
};

// Counts the calls of each slot after the destructor.
class HostConnection : public IAddInDefBase {
public:
    void HOSTCALL slot1() override { ++calls[1]; }
    void HOSTCALL slot2() override { ++calls[2]; }
    void HOSTCALL slot3() override { ++calls[3]; }
    void HOSTCALL slot4() override { ++calls[4]; }
    void HOSTCALL slot5() override { ++calls[5]; }
    void HOSTCALL slot6() override { ++calls[6]; }
    void HOSTCALL slot7() override { ++calls[7]; }
    void HOSTCALL slot8() override { ++calls[8]; }
    void HOSTCALL slot9() override { ++calls[9]; }
    void HOSTCALL deviceOperationDone() override { ++calls[10]; }
    void HOSTCALL slot11() override { ++calls[11]; }
    void HOSTCALL slot12() override { ++calls[12]; }
    // calls is indexed by table slot after the destructor, so calls[10] counts
    // deviceOperationDone. Index 0 stays zero.
    int calls[13] = {};
    int total() const {
        int n = 0;
        for (int c : calls) n += c;
        return n;
    }
};

// Bytes in use on every heap of the process: the component's C runtime
// allocates from a heap of its own, which a walk of all of them sees too.
size_t bytesInUse() {
    // Up to 64 heaps are walked. GetProcessHeaps returns the full number of heaps, which may
    // exceed the array, hence the cap.
    void* heaps[64];
    unsigned long count = GetProcessHeaps(64, heaps);
    if (count > 64) count = 64;
    size_t total = 0;
    for (unsigned long i = 0; i < count; ++i) {
        // Each heap is locked so that no other thread changes it during the walk.
        HeapLock(heaps[i]);
        // A zeroed entry, with a null data pointer, makes HeapWalk start from the first block of
        // the heap.
        HeapEntry entry{};
        while (HeapWalk(heaps[i], &entry)) {
            if ((entry.flags & 0x0004) != 0) total += entry.size;  // PROCESS_HEAP_ENTRY_BUSY
        }
        HeapUnlock(heaps[i]);
    }
    return total;
}

// ---- The session.

struct Args {
    // items point into the process's own command line, which parseCommandLine cuts apart in place.
    wchar_t* items[16];
    int count = 0;
};

// Tokens are split on spaces and tabs. A token that opens with a quote runs to the next quote:
// "C:\a b\h.exe" x gives C:\a b\h.exe and x. At most 16 tokens are kept.
Args parseCommandLine() {
    Args args;
    wchar_t* p = GetCommandLineW();
    while (*p != 0 && args.count < 16) {
        while (*p == L' ' || *p == L'\t') ++p;
        if (*p == 0) break;
        wchar_t* start;
        if (*p == L'"') {
            start = ++p;
            while (*p != 0 && *p != L'"') ++p;
        } else {
            start = p;
            while (*p != 0 && *p != L' ' && *p != L'\t') ++p;
        }
        // The separator or the closing quote is overwritten with zero, which ends the token and
        // lets the scan go on past it.
        if (*p != 0) *p++ = 0;
        args.items[args.count++] = start;
    }
    return args;
}

class Session {
public:
    // Session keeps the component and the host's memory manager, so that texts handed back can be
    // checked as blocks of the host's.
    Session(IComponentBase* component, HostMemory& memory) : c_(component), memory_(memory) {}

    long method(const wchar_t* name) { return c_->FindMethod(name); }

    // CallAsFunc with `count` records; the result is checked to be boolean.
    bool call(const wchar_t* name, tVariant* params, long count, tVariant* result) {
        // When the caller wants no result, the component still gets a record to write into.
        tVariant scratch{};
        tVariant* out = result != nullptr ? result : &scratch;
        const long number = method(name);
        if (!c_->CallAsFunc(number, out, params, count)) return false;
        // call is true only when CallAsFunc succeeds and the result is a boolean true. A failed
        // call or any other result type gives false.
        return out->vt == kTypeBool && out->bVal;
    }

    // setAddress passes the two texts as borrowed pointers, with lengths counted by text. The
    // call's result is not checked.
    void setAddress(const wchar_t* address) {
        tVariant params[2] = {};
        text(params[0], L"Address");
        text(params[1], address);
        call(L"SetParameter", params, 2, nullptr);
    }

    // GetLastError: the code, and whether the message equals `message`.
    bool lastError(long long code, const char* message) {
        // The code comes back in the result and the message in the first parameter. That message
        // must be a block of the host's, of exact size, before its text is compared.
        tVariant result{};
        tVariant params[1] = {};
        c_->CallAsFunc(method(L"GetLastError"), &result, params, 1);
        return result.vt == kTypeInt && result.llVal == code && params[0].vt == kTypeText &&
               memory_.receive(params[0].pwstrVal, params[0].wstrLen) &&
               sameText(params[0].pwstrVal, message);
    }

    bool open() {
        tVariant params[1] = {};
        return call(L"Open", params, 1, nullptr);
    }

    // text points the record at the caller's text without copying it, so that text must outlive
    // the call.
    static void text(tVariant& value, const wchar_t* text) {
        value.vt = kTypeText;
        value.pwstrVal = const_cast<wchar_t*>(text);
        value.wstrLen = static_cast<u32>(length(text));
    }

    IComponentBase* c_;
    HostMemory& memory_;
};

// The downloaded table arrives in the second parameter. The first is passed empty, and the third
// carries request only when one is given.
bool download(Session& s, const wchar_t* method, const wchar_t* request, Bytes& out) {
    tVariant params[3] = {};
    long count = 2;
    if (request != nullptr) {
        Session::text(params[2], request);
        count = 3;
    }
    if (!s.call(method, params, count, nullptr)) return false;
    if (params[1].vt != kTypeText || !s.memory_.receive(params[1].pwstrVal, params[1].wstrLen)) {
        return false;
    }
    appendUtf8(out, params[1].pwstrVal, params[1].wstrLen);
    return true;
}

// Example: 45000 units in packets of 20000 are sent as [0, 20000) first, [20000, 40000) regular
// and [40000, 45000) last, which makes three packets.
bool upload(Session& s, const wchar_t* table, size_t units, size_t packetUnits, int* packets) {
    size_t start = 0;
    *packets = 0;
    while (start < units) {
        size_t end = start + packetUnits < units ? start + packetUnits : units;
        // Never between the two halves of a surrogate pair.
        if (end < units && table[end - 1] >= 0xD800 && table[end - 1] <= 0xDBFF) --end;
        wchar_t* packet = static_cast<wchar_t*>(allocate((end - start + 1) * sizeof(wchar_t)));
        for (size_t i = start; i < end; ++i) packet[i - start] = table[i];
        packet[end - start] = 0;
        // end == units is tested first, so a table that fits in one packet is marked last and
        // never first.
        const wchar_t* mark = end == units ? L"last" : start == 0 ? L"first" : L"regular";
        tVariant params[3] = {};
        Session::text(params[1], packet);
        Session::text(params[2], mark);
        const bool ok = s.call(L"UploadTable", params, 3, nullptr);
        release(packet);
        // A failed packet is still counted, and no later packet is sent after it.
        ++*packets;
        if (!ok) return false;
        start = end;
    }
    return true;
}

int run() {
    Args args = parseCommandLine();
    // There must be eight tokens: the program itself plus the seven arguments in the usage line.
    if (args.count != 8) {
        write("usage: msvc_host DLL TERMINAL REFUSED FAILING TABLE DOWNLOAD DOWNLOAD_EX\r\n");
        return 2;
    }
    void* library = LoadLibraryW(args.items[1]);
    check(library != nullptr, "LoadLibraryW loads the component");
    if (library == nullptr) return 1;
    auto names = reinterpret_cast<GetClassNamesFn>(GetProcAddress(library, "GetClassNames"));
    auto create = reinterpret_cast<GetClassObjectFn>(GetProcAddress(library, "GetClassObject"));
    auto destroy = reinterpret_cast<DestroyObjectFn>(GetProcAddress(library, "DestroyObject"));
    check(names != nullptr && create != nullptr && destroy != nullptr,
          "GetClassNames, GetClassObject and DestroyObject are exported by those names");
    if (names == nullptr || create == nullptr || destroy == nullptr) return 1;
    check(sameText(names(), "ZEZaraviru"), "GetClassNames gives ZEZaraviru");

    // The manager, with its 4096 records, is made on the process heap and never deleted, so it
    // outlives every object the component creates, including those in the cycles.
    HostMemory& memory = *new HostMemory;
    HostConnection connection;
    IComponentBase* component = nullptr;
    // names() is called again for the class name instead of reusing its earlier result.
    const long created = create(names(), &component);
    check(component != nullptr && created != 0, "GetClassObject creates an object");
    if (component == nullptr) return 1;
    // component is still set from the call above, so this call meets an occupied variable.
    check(create(names(), &component) == 0, "GetClassObject with an occupied variable returns 0");

    // The first base, through the object's own table.
    check(component->Init(&connection), "Init");
    check(component->setMemManager(&memory), "setMemManager");
    check(component->GetInfo() == 2000, "GetInfo gives 2000");

    // The second base: the compiler moves the pointer to that subobject and
    // calls through its own table.
    wchar_t* registered = nullptr;
    // The name must come back in a block of the host's of exactly 11 units, the ten letters plus
    // the terminator.
    check(component->RegisterExtensionAs(&registered) && sameText(registered, "ZEZaraviru") &&
              memory.receive(registered, 10),
          "RegisterExtensionAs hands over ZEZaraviru in a block of ours");
    check(component->GetNMethods() == 14, "GetNMethods gives 14");
    check(component->GetNProps() == 0 && component->FindProp(L"Address") == -1,
          "no properties");
    check(component->FindMethod(L"GetVersion") == 0 && component->FindMethod(L"ОчиститьТаблицу") == 13 &&
              component->FindMethod(L"getversion") == -1,
          "FindMethod by English and Russian name, exactly");
    const wchar_t* name = component->GetMethodName(4, 1);
    // 18 is the number of units in the expected Russian name.
    check(sameText(name, "УстановитьПараметр") && memory.receive(name, 18),
          "GetMethodName(4, 1) gives the Russian name in a block of ours");
    check(component->GetNParams(1) == 7 && component->GetNParams(14) == 0, "GetNParams");
    check(component->HasRetVal(100), "HasRetVal");
    // The record is pre-filled with 42 so that any write by GetParamDefValue would show.
    tVariant untouched{};
    untouched.vt = kTypeInt;
    untouched.llVal = 42;
    check(!component->GetParamDefValue(0, 0, &untouched) && untouched.llVal == 42,
          "GetParamDefValue leaves the value alone");

    // The third base.
    component->SetLocale(L"no-such-locale");
    check(true, "SetLocale with a name the C runtime does not know returns");

    Session s(component, memory);
    tVariant version{};
    // Method 0 is called by number, with a null parameter array and a count of zero.
    check(component->CallAsFunc(0, &version, nullptr, 0) && version.vt == kTypeText &&
              sameText(version.pwstrVal, "2.60") && memory.receive(version.pwstrVal, 4),
          "GetVersion gives 2.60");
    tVariant description[7] = {};
    tVariant result{};
    // GetDescription's seven records are checked one by one. Four of them must be texts in blocks
    // of the host's, and indices 3, 4 and 5 must hold an int and two booleans.
    check(component->CallAsFunc(1, &result, description, 7) && description[3].vt == kTypeInt &&
              description[3].llVal == 2000 && description[4].vt == kTypeBool &&
              !description[4].bVal && description[5].vt == kTypeBool && description[5].bVal &&
              sameText(description[0].pwstrVal, "ZEZaraviru") &&
              memory.receive(description[0].pwstrVal, 10) &&
              memory.receive(description[1].pwstrVal, description[1].wstrLen) &&
              memory.receive(description[2].pwstrVal, description[2].wstrLen) &&
              sameText(description[2].pwstrVal, "ТерминалСбораДанных") &&
              memory.receive(description[6].pwstrVal, description[6].wstrLen),
          "GetDescription fills its seven parameters");
    tVariant settings[1] = {};
    check(s.call(L"GetParameters", settings, 1, nullptr) && settings[0].vt == kTypeText &&
              memory.receive(settings[0].pwstrVal, settings[0].wstrLen),
          "GetParameters");
    tVariant scratch[1] = {};
    check(component->CallAsProc(component->FindMethod(L"Close"), scratch, 1),
          "CallAsProc through the second table");

    // A refused connection.
    s.setAddress(args.items[3]);
    // The notification count is taken as a baseline here, so that later checks count only Open and
    // DeviceTest.
    const int notifiedBefore = connection.total();
    check(!s.open(), "Open fails where nothing listens");
    check(connection.calls[10] == 1 && connection.total() == notifiedBefore + 1,
          "Open calls the connection's tenth operation after its destructor, once");
    check(s.lastError(3, "Нет соединения"), "GetLastError after the refused connection: 3, Нет соединения");
    check(s.lastError(0, "Нет ошибок"), "GetLastError reads 0 right after");

    // The session against the terminal.
    s.setAddress(args.items[2]);
    check(s.open(), "Open");
    Bytes tableBytes;
    check(readFile(args.items[5], tableBytes), "the table file is read");
    size_t units = 0;
    wchar_t* table = toUtf16(tableBytes.data, tableBytes.size, &units);
    int packets = 0;
    // packets > 2 needs a table of more than 40000 UTF-16 units.
    check(upload(s, table, units, 20000, &packets) && packets > 2,
          "UploadTable in packets marked first, regular ... last");
    release(table);
    Bytes downloaded;
    check(download(s, L"DownloadTable", nullptr, downloaded), "DownloadTable");
    check(writeFile(args.items[6], downloaded), "the download is written");
    Bytes downloadedEx;
    check(download(s, L"DownloadTableEx", L"Current", downloadedEx), "DownloadTableEx");
    check(writeFile(args.items[7], downloadedEx), "the second download is written");
    tVariant none[1] = {};
    check(s.call(L"ClearTable", none, 1, nullptr), "ClearTable");
    tVariant test[2] = {};
    check(s.call(L"DeviceTest", test, 2, nullptr), "DeviceTest");
    check(connection.calls[10] == 3 && connection.total() == notifiedBefore + 3,
          "Open and DeviceTest each called the connection's tenth operation");
    // DeviceTest leaves the link closed.
    check(!s.call(L"ClearTable", none, 1, nullptr) && s.lastError(3, "Нет соединения"),
          "after DeviceTest the link is closed");

    // A terminal error reply.
    s.setAddress(args.items[4]);
    check(s.open(), "Open on the failing terminal");
    Bytes nothing;
    check(!download(s, L"DownloadTable", nullptr, nothing), "DownloadTable fails");
    check(s.lastError(5, "Нет документов для выгрузки"),
          "GetLastError after the terminal's error 1: 5, Нет документов для выгрузки");
    check(s.call(L"Close", none, 1, nullptr), "Close");

    // A refused allocation: the result stays honest.
    memory.refuse = true;
    tVariant refused{};
    check(component->CallAsFunc(0, &refused, nullptr, 0) && refused.vt == kTypeText &&
              refused.pwstrVal == nullptr && refused.wstrLen == 4,
          "GetVersion with the memory refused: no text, length 4");
    memory.refuse = false;

    component->Done();
    check(destroy(&component) == 0 && component == nullptr, "DestroyObject");
    // destroy set component to null above, so this second call meets an empty variable.
    check(destroy(&component) == -1, "DestroyObject on an empty variable gives -1");

    // Objects that are ended but never freed would show here: after a few
    // cycles to settle, a few hundred more leave the heaps as they were.
    const auto cycle = [&] {
        // Each cycle creates, initialises, ends and destroys one object, sharing the session's
        // connection and memory manager.
        IComponentBase* object = nullptr;
        create(names(), &object);
        if (object == nullptr) return false;
        object->Init(&connection);
        object->setMemManager(&memory);
        object->Done();
        return destroy(&object) == 0;
    };
    bool cycled = true;
    // Twenty cycles run before the first measurement, so that allocations made once, on first use,
    // are already in before.
    for (int i = 0; i < 20; ++i) cycled &= cycle();
    const size_t before = bytesInUse();
    for (int i = 0; i < 300; ++i) cycled &= cycle();
    const size_t after = bytesInUse();
    // The 300 measured cycles may raise the total by at most 4096 bytes.
    check(cycled && before > 0 && after <= before + 4096,
          "300 more objects created and destroyed leave the heaps as they were");
    write("heap bytes in use before and after: ");
    // The heap totals are printed truncated to 32 bits.
    writeNumber(static_cast<u32>(before));
    write(" ");
    writeNumber(static_cast<u32>(after));
    write("\r\n");

    // notHandedOver covers every block requested over the whole run, the cycles included.
    const int lost = memory.notHandedOver();
    check(lost == 0, "every block the component asked for was handed over");
    if (lost != 0) {
        write("blocks not handed over: ");
        writeNumber(static_cast<u32>(lost));
        write("\r\n");
    }
    write("blocks handed over: ");
    writeNumber(static_cast<u32>(memory.count));
    write("\r\n");
    // FreeLibrary comes last, after every object from the library has been destroyed.
    check(FreeLibrary(library) != 0, "FreeLibrary");
    return g_failures == 0 ? 0 : 1;
}

// run's status, 0, 1 or 2, ends the process through ExitProcess; this function never returns to
// its caller.
extern "C" void hostMain() {
    ExitProcess(static_cast<unsigned>(run()));
}
