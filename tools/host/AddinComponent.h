// Loads the driver library and drives one component object the way the
// business platform does: through the three exported functions and the
// object's table of virtual operations, with a memory manager and a
// connection object of its own.
#pragma once

#include "HostAbi.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace kvhost {

// The driver's methods by number. kvhost still looks each one up by its
// English name and checks the number, as the platform resolves names.
enum class Method : long {
    GetVersion = 0,
    GetDescription = 1,
    GetLastError = 2,
    GetParameters = 3,
    SetParameter = 4,
    Open = 5,
    Close = 6,
    DeviceTest = 7,
    GetAdditionalActions = 8,
    DoAdditionalAction = 9,
    UploadTable = 10,
    DownloadTable = 11,
    DownloadTableEx = 12,
    ClearTable = 13,
};
constexpr long kMethodCount = 14;

const char* methodName(Method method);
long expectedParamCount(Method method);

// The library could not be loaded or does not behave like the platform's
// interface; kvhost cannot go on.
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The system's loader refused the library at `path`; `reason` is its own
// account of why.
class LibraryNotLoaded : public HostError {
public:
    LibraryNotLoaded(const std::string& path, const std::string& reason)
        : HostError("cannot load " + path + ": " + reason), path(path), reason(reason) {}
    std::string path;
    std::string reason;
};

// The library at `path` loaded but lacks the functions the platform calls.
class MissingEntryPoints : public HostError {
public:
    explicit MissingEntryPoints(const std::string& path)
        : HostError(path + " does not export GetClassNames, GetClassObject and DestroyObject"),
          path(path) {}
    std::string path;
};

struct CallOutcome {
    bool called = false;  // what CallAsFunc itself returned
    Variant result;
};

class AddinComponent {
public:
    explicit AddinComponent(const std::string& libraryPath);
    ~AddinComponent();
    AddinComponent(const AddinComponent&) = delete;
    AddinComponent& operator=(const AddinComponent&) = delete;

    const std::string& libraryPath() const { return libraryPath_; }
    const std::string& className() const { return className_; }
    long info() const { return info_; }

    // Calls a method through CallAsFunc. `params` is grown to the count that
    // GetNParams reports. Texts the component returned, in the result or in
    // the parameters, stay valid until the next call.
    CallOutcome call(Method method, std::vector<Variant>& params);

    const MemoryManager& memory() const { return memory_; }
    const HostConnection& connection() const { return connection_; }

private:
    long methodNumber(Method method);

    std::string libraryPath_;
    void* library_ = nullptr;
    void* object_ = nullptr;
    long (*destroyObject_)(void**) = nullptr;
    std::string className_;
    long info_ = 0;
    bool checkedMethods_[kMethodCount] = {};
    MemoryManager memory_;
    HostConnection connection_;
};

// The UTF-8 form of a text record; throws HostError when the record holds no
// text or malformed UTF-16.
std::string textOf(const Variant& value);

// A short rendering of any record for the report: "true", "42", "\"text\"".
std::string describe(const Variant& value);

// Where kvhost looks for the library when no --library is given: next to the
// kvhost executable, else in the working directory.
std::string defaultLibraryPath();

}  // namespace kvhost
