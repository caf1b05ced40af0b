/*
 * Loads a component library, creates the first class it names, and checks that the object reports
 * exactly kMethodCount methods before any call is made. The constructor runs the setup calls and
 * closes the library itself on each failure. call() checks a method's name and parameter count
 * once, frees the component's previous allocations, then invokes it. The free helpers read results
 * and locate the library.
 */
#include "AddinComponent.h"

#include "ToolSystem.h"
#include "U16String.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace kvhost {

namespace {

struct MethodInfo {
    const char* name;
    long params;
};

// Indexed by the numeric value of Method, so the order here must follow the enum; the number is
// the parameter count GetNParams must report for that method.
constexpr MethodInfo kMethods[kMethodCount] = {
    {"GetVersion", 0},
    {"GetDescription", 7},
    {"GetLastError", 1},
    {"GetParameters", 1},
    {"SetParameter", 2},
    {"Open", 1},
    {"Close", 1},
    {"DeviceTest", 2},
    {"GetAdditionalActions", 1},
    {"DoAdditionalAction", 1},
    {"UploadTable", 3},
    {"DownloadTable", 2},
    {"DownloadTableEx", 3},
    {"ClearTable", 1},
};

// The platform passes its interface language; the component only hands it to
// setlocale, so any name the system may or may not know will do.
constexpr char16_t kLocale[] = u"ru_RU";

}  // namespace

// Expects one of the enum's named values; the number is used as an index directly.
const char* methodName(Method method) {
    return kMethods[static_cast<long>(method)].name;
}

long expectedParamCount(Method method) {
    return kMethods[static_cast<long>(method)].params;
}

AddinComponent::AddinComponent(const std::string& libraryPath) : libraryPath_(libraryPath) {
    // Without a folder the system would search its library paths; the
    // platform always opens the file it was given.
    std::string path =
        toolsys::namesFolder(libraryPath) ? libraryPath : toolsys::inCurrentFolder(libraryPath);
    // A constructor that throws never runs the destructor, so each failure below closes library_
    // itself before throwing.
    std::string error;
    library_ = toolsys::openLibrary(path, error);
    if (library_ == nullptr) throw LibraryNotLoaded(path, error);

    auto getClassNames = reinterpret_cast<const char16_t* (*)()>(
        toolsys::librarySymbol(library_, "GetClassNames"));
    auto getClassObject = reinterpret_cast<long (*)(const char16_t*, void**)>(
        toolsys::librarySymbol(library_, "GetClassObject"));
    destroyObject_ =
        reinterpret_cast<long (*)(void**)>(toolsys::librarySymbol(library_, "DestroyObject"));
    if (getClassNames == nullptr || getClassObject == nullptr || destroyObject_ == nullptr) {
        toolsys::closeLibrary(library_);
        throw MissingEntryPoints(path);
    }

    const char16_t* names = getClassNames();
    if (names == nullptr) {
        toolsys::closeLibrary(library_);
        throw HostError("GetClassNames returned no class names");
    }
    // The platform reads a '|'-separated list and asks for each class by name.
    U16String list(names);
    // Only the first name is used: for "A|B" this is "A"; with no '|' the find yields npos and
    // substr keeps the whole list.
    U16String firstClass(list.substr(0, list.find(u'|')));
    try {
        className_ = firstClass.toString();
    } catch (const ConversionError&) {
        toolsys::closeLibrary(library_);
        throw HostError("GetClassNames returned malformed UTF-16");
    }

    long created = getClassObject(firstClass.c_str(), &object_);
    if (object_ == nullptr || created == 0) {
        toolsys::closeLibrary(library_);
        throw HostError("GetClassObject created no object (returned " + std::to_string(created) +
                        ")");
    }

    // These setup results are not checked; only GetNMethods below can stop construction.
    callSlot<bool>(object_, kInit, static_cast<void*>(&connection_));
    callSlot<bool>(object_, kSetMemManager, static_cast<void*>(&memory_));
    info_ = callSlot<long>(object_, kGetInfo);
    char16_t* registered = nullptr;
    callSlot<bool>(object_, kRegisterExtensionAs, &registered);
    callSlot<void>(object_, kSetLocale, static_cast<const char16_t*>(kLocale));

    long methods = callSlot<long>(object_, kGetNMethods);
    if (methods != kMethodCount) {
        // From here the object exists, so it is destroyed before the library that holds its code
        // is closed.
        destroyObject_(&object_);
        toolsys::closeLibrary(library_);
        throw HostError("GetNMethods returned " + std::to_string(methods) + ", expected " +
                        std::to_string(kMethodCount));
    }
    // Drops whatever the component allocated through memory_ during setup; `registered` is not
    // read afterwards.
    memory_.releaseAll();
}

// Order matters: Done and DestroyObject run code inside the library, so closing the library comes
// last.
AddinComponent::~AddinComponent() {
    callSlot<void>(object_, kDone);
    destroyObject_(&object_);
    memory_.releaseAll();
    toolsys::closeLibrary(library_);
}

long AddinComponent::methodNumber(Method method) {
    long expected = static_cast<long>(method);
    if (checkedMethods_[expected]) return expected;

    // Example: "DeviceTest" must resolve to 7 and GetNParams(7) must return 2; a mismatch throws
    // and leaves the method unchecked, so the next call retries.
    U16String name(methodName(method));
    long found = callSlot<long>(object_, kFindMethod, static_cast<const char16_t*>(name.c_str()));
    if (found != expected) {
        throw HostError(std::string("FindMethod(\"") + methodName(method) + "\") returned " +
                        std::to_string(found) + ", expected " + std::to_string(expected));
    }
    long params = callSlot<long>(object_, kGetNParams, found);
    if (params != expectedParamCount(method)) {
        throw HostError(std::string("GetNParams for ") + methodName(method) + " returned " +
                        std::to_string(params) + ", expected " +
                        std::to_string(expectedParamCount(method)));
    }
    checkedMethods_[expected] = true;
    return found;
}

CallOutcome AddinComponent::call(Method method, std::vector<Variant>& params) {
    long number = methodNumber(method);
    // Frees texts from the previous call, which is why returned texts last only until the next
    // call.
    memory_.releaseAll();
    long count = expectedParamCount(method);
    // Missing trailing parameters are filled with default Variants; extra ones are kept but only
    // `count` are passed.
    if (params.size() < static_cast<std::size_t>(count)) params.resize(count);

    CallOutcome outcome;
    // GetVersion takes no parameters, so an empty vector is passed as a null array with count 0.
    outcome.called = callSlot<bool>(object_, kCallAsFunc, number, &outcome.result,
                                    params.empty() ? nullptr : params.data(), count);
    return outcome;
}

std::string textOf(const Variant& value) {
    if (value.type() != kText) {
        throw HostError("expected a text value, got type " + std::to_string(value.type()));
    }
    if (value.textPointer() == nullptr) return {};
    try {
        return U16String::toUtf8(value.textPointer(), value.textLength());
    } catch (const ConversionError& error) {
        throw HostError(std::string("the component returned malformed UTF-16: ") + error.what());
    }
}

std::string describe(const Variant& value) {
    switch (value.type()) {
        case kEmpty: return "(empty)";
        case kBool: return value.boolValue() ? "true" : "false";
        case kInt64: return std::to_string(value.intValue());
        case kText: return "\"" + textOf(value) + "\"";
        default: return "(value of type " + std::to_string(value.type()) + ")";
    }
}

std::string defaultLibraryPath() {
    const std::string folder = toolsys::programFolder();
    if (!folder.empty()) {
        // kLibraryFileName is appended with no separator added here; the file is used only if it
        // can be opened for reading.
        const std::string besides = folder + kLibraryFileName;
        if (std::ifstream(std::filesystem::u8path(besides), std::ios::binary)) return besides;
    }
    return toolsys::inCurrentFolder(kLibraryFileName);
}

}  // namespace kvhost
