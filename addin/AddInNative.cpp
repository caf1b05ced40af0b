// The host boundary: lifecycle, the method registry, call dispatch and the
// handing of text to the host. Every operation the host can reach runs inside
// `guarded`.
#include "AddInNative.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Guard.h"
#include "LogToFile.h"
#include "Texts.h"
#include "U16String.h"
#include "utf.h"

namespace {

// The host's text for the log: its UTF-8 form, or nothing for a null pointer.
U16String hostText(const char16_t* text) {
    // A null name becomes empty text, so FindProp and FindMethod can log it without reading
    // through null.
    return text == nullptr ? U16String() : U16String(text);
}

bool isMethodNumber(long number) {
    // Numbers from 0 to kMethodCount - 1 are valid. Every lookup into EN_NAMES, RU_NAMES and
    // N_PARAMS checks this first.
    return number >= 0 && number < texts::kMethodCount;
}

#ifdef KV_TEST_SEAMS
// Test builds only: makes method KV_TEST_FAIL_METHOD raise at its start, so
// that a test can send an exception through the boundary's guard.
void failForTest(long method) {
    const char* text = std::getenv("KV_TEST_FAIL_METHOD");
    // For example KV_TEST_FAIL_METHOD=3 makes method 3 throw. atol gives 0 for text that is not a
    // number, which then picks method 0.
    if (text != nullptr && std::atol(text) == method) throw std::runtime_error("test failure");
}
#else
void failForTest(long) {}
#endif

}  // namespace

CAddInNative::CAddInNative() {
    LogToFile::log("CAddInNative");
}

CAddInNative::~CAddInNative() {
    // close() runs inside guarded because an exception leaving a destructor would end the process.
    guarded("~CAddInNative", [&] {
        LogToFile::log("Done");
        close();
    });
}

bool CAddInNative::Init(void* connection) {
    // The pointer is stored as given; notifyHostConnection checks it for null before every use.
    hostConnection = static_cast<IAddInDefBase*>(connection);
    return true;
}

bool CAddInNative::setMemManager(void* manager) {
    LogToFile::log("setMemManager");
    memoryManager = static_cast<IMemoryManager*>(manager);
    return true;
}

long CAddInNative::GetInfo() {
    LogToFile::log("GetInfo");
    return 2000;
}

void CAddInNative::Done() {
    guarded("Done", [&] {
        LogToFile::log("Done");
        close();
    });
}

bool CAddInNative::RegisterExtensionAs(char16_t** name) {
    return guarded("RegisterExtensionAs", true, [&] {
        LogToFile::log("RegisterExtensionAs");
        // When the host refuses memory, block is null and that null is handed back, yet the call
        // still reports true.
        char16_t* block = pack(texts::kClassName);
        if (name != nullptr) *name = block;
        return true;
    });
}

long CAddInNative::GetNProps() {
    LogToFile::log("GetNProps");
    return 0;
}

long CAddInNative::FindProp(const char16_t* name) {
    // The component has no properties, so every name gives -1.
    return guarded("FindProp", -1L, [&] {
        LogToFile::log("FindProp", ",", hostText(name));
        return -1L;
    });
}

char16_t* CAddInNative::GetPropName(long, long) {
    LogToFile::log("GetPropName");
    return nullptr;
}

bool CAddInNative::GetPropVal(long, _tVariant*) {
    LogToFile::log("GetPropVal");
    return false;
}

bool CAddInNative::SetPropVal(long, _tVariant*) {
    LogToFile::log("SetPropVal");
    return false;
}

bool CAddInNative::IsPropReadable(long) {
    LogToFile::log("IsPropReadable");
    return false;
}

bool CAddInNative::IsPropWritable(long) {
    LogToFile::log("IsPropWritable");
    return false;
}

long CAddInNative::GetNMethods() {
    LogToFile::log("GetNMethods");
    return texts::kMethodCount;
}

long CAddInNative::FindMethod(const char16_t* name) {
    return guarded("FindMethod", -1L, [&] {
        U16String wanted = hostText(name);
        LogToFile::log("FindMethod", ": ", wanted);
        // A null name skips the search and gives -1.
        if (name != nullptr) {
            for (long i = 0; i < texts::kMethodCount; ++i) {
                // Either the English or the Russian name finds the same index, so both forms of a
                // method name reach the same number.
                if (U16String(texts::EN_NAMES[i]) == wanted ||
                    U16String(texts::RU_NAMES[i]) == wanted) {
                    LogToFile::log("method found at:", i);
                    return i;
                }
            }
        }
        LogToFile::log("method not found");
        return -1L;
    });
}

char16_t* CAddInNative::GetMethodName(long lMethodNum, long lMethodAlias) {
    return guarded("GetMethodName", static_cast<char16_t*>(nullptr), [&]() -> char16_t* {
        LogToFile::log("GetMethodName", ",lMethodNum: ", lMethodNum,
                       ",lMethodAlias: ", lMethodAlias);
        if (!isMethodNumber(lMethodNum)) return nullptr;
        // Alias 0 gives the English name; any other alias gives the Russian one.
        U16String name(lMethodAlias != 0 ? texts::RU_NAMES[lMethodNum]
                                         : texts::EN_NAMES[lMethodNum]);
        // The size counts the closing zero: a name of 10 units needs 22 bytes.
        unsigned long size = (name.size() + 1) * sizeof(char16_t);
        auto* block = static_cast<char16_t*>(allocateHostMemory(size));
        if (block == nullptr) return nullptr;
        std::memset(block, 0, size);
        std::memcpy(block, name.c_str(), size);
        return block;
    });
}

long CAddInNative::GetNParams(long lMethodNum) {
    LogToFile::log("GetNParams", ", lMethodNum: ", lMethodNum);
    // An out-of-range number reports 0 parameters instead of reading past N_PARAMS.
    return isMethodNumber(lMethodNum) ? texts::N_PARAMS[lMethodNum] : 0;
}

bool CAddInNative::GetParamDefValue(long, long, _tVariant*) {
    LogToFile::log("GetParamDefValue");
    return false;
}

bool CAddInNative::HasRetVal(long lMethodNum) {
    LogToFile::log("HasRetVal", ", lMethodNum: ", lMethodNum);
    // Every number, valid or not, reports a return value.
    return true;
}

bool CAddInNative::CallAsProc(long lMethodNum, _tVariant* parameters, long count) {
    return guarded("CallAsProc", true, [&] {
        LogToFile::log("CallAsProc");
        // CallAsFunc writes its result here, and the value is then dropped. The procedure's
        // outcome is CallAsFunc's return value, which is always true.
        _tVariant scratch{};
        // Through the table, as the host would, so that an override is honoured.
        IComponentBase* self = this;
        return self->CallAsFunc(lMethodNum, &scratch, parameters, count);
    });
}

bool CAddInNative::CallAsFunc(long lMethodNum, _tVariant* result, _tVariant* parameters,
                              long count) {
    try {
        LogToFile::log("CallAsFunc", " start");
        LogToFile::log("CallAsFunc",
                       ", name:", isMethodNumber(lMethodNum) ? texts::RU_NAMES[lMethodNum] : "",
                       ", lMethodNum: ", lMethodNum);
        // The result is preset to true. A driver method only overwrites it when it has its own
        // outcome to report.
        hostvalue::setBool(result, true);
        // This runs before any method body, so in a test build the chosen method throws into the
        // catch below.
        failForTest(lMethodNum);
        HostParams params(parameters, count);
        // Negative numbers count as too large.
        switch (static_cast<unsigned long>(lMethodNum)) {
            case texts::kGetVersion: GetVersion(result); break;
            case texts::kGetDescription: GetDescription(params); break;
            case texts::kGetLastError: GetLastError(result, params); break;
            case texts::kGetParameters: GetParameters(params); break;
            case texts::kSetParameter: SetParameter(params); break;
            case texts::kOpen: Open(result); break;
            case texts::kClose: Close(result); break;
            case texts::kDeviceTest: DeviceTest(result); break;
            case texts::kGetAdditionalActions: GetAdditionalActions(params); break;
            case texts::kUploadTable: UploadTable(result, params); break;
            case texts::kDownloadTable: DownloadTable(result, params); break;
            case texts::kDownloadTableEx: DownloadTableEx(result, params); break;
            case texts::kClearTable: ClearTable(result); break;
            default: break;  // DoAdditionalAction offers nothing; unknown numbers do nothing.
        }
    } catch (...) {
        // Methods report their outcome in the result value; a method that
        // could not finish has failed.
        LogToFile::log("ERROR CallAsFunc", ", lMethodNum: ", lMethodNum, ": unexpected failure");
        hostvalue::setBool(result, false);
        // A false result always leaves a code for GetLastError.
        lastError = texts::kNetworkError;
    }
    // The call always reports true, even after a failure; the outcome is carried by `result` and
    // lastError.
    return true;
}

void CAddInNative::SetLocale(const char16_t* locale) {
    guarded("SetLocale", [&] {
        LogToFile::log("SetLocale");
        if (locale == nullptr) return;
        // Messages stay Russian whatever the host asks: ERR has no other table.
        std::string name = U16String(locale).toString();
        // If setlocale does not know the name, it returns null and leaves the locale unchanged;
        // that return is not checked.
        std::setlocale(LC_ALL, name.c_str());
    });
}

void* CAddInNative::allocateHostMemory(std::uint64_t size) {
    void* block = nullptr;
    // Until setMemManager has run, every allocation gives null.
    if (memoryManager == nullptr) return nullptr;
    // A size beyond unsigned long is refused rather than cut short.
    const std::optional<unsigned long> hostSize = hostvalue::hostBlockSize(size);
    if (!hostSize) {
        LogToFile::log("ERROR the platform's memory manager cannot give a block of ", size,
                       " bytes");
        return nullptr;
    }
    if (!memoryManager->AllocMemory(&block, *hostSize)) return nullptr;
    return block;
}

char16_t* CAddInNative::pack(const char16_t* text) {
    LogToFile::log("pack");
    // The copy includes the closing zero: 5 units take 12 bytes.
    std::size_t n = utf::length16(text);
    unsigned long size = (n + 1) * sizeof(char16_t);
    auto* block = static_cast<char16_t*>(allocateHostMemory(size));
    if (block != nullptr) std::memcpy(block, text, size);
    return block;
}

void CAddInNative::pack(_tVariant* value, const char16_t* text) {
    LogToFile::log("pack");
    // No record to fill (the host passed fewer): host memory would only be lost.
    if (value == nullptr) return;
    // On a refused allocation, setText below still records the length next to a null pointer.
    hostvalue::setTextType(value);
    char16_t* block = pack(text);
    // The length is in UTF-16 units and does not count the closing zero.
    hostvalue::setText(value, block, static_cast<std::uint32_t>(utf::length16(text)));
}

void CAddInNative::pack(_tVariant* value, const char* text) {
    LogToFile::log("pack");
    if (value == nullptr) return;
    hostvalue::setTextType(value);
    // The length given to the host is the number of UTF-16 units after conversion, not the byte
    // count of the narrow input.
    U16String units(text);
    unsigned long size = (units.size() + 1) * sizeof(char16_t);
    auto* block = static_cast<char16_t*>(allocateHostMemory(size));
    if (block != nullptr) {
        std::memset(block, 0, size);
        std::memcpy(block, units.c_str(), size);
    }
    hostvalue::setText(value, block, static_cast<std::uint32_t>(units.size()));
}

void CAddInNative::notifyHostConnection() {
    // Open and DeviceTest call this after each attempt, whatever its outcome.
    if (hostConnection != nullptr) hostConnection->deviceOperationDone();
}
