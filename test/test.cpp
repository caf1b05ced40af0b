// Loads the component's library from the working directory the way the host
// does, and shows that its entry points answer.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using GetClassNamesFn = const char16_t* (*)();
using GetClassObjectFn = long (*)(const char16_t*, void**);

// Code points up to U+10FFFF, surrogate pairs joined; anything unpaired shows
// as U+FFFD rather than stopping the loader.
std::string toUtf8(const char16_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (std::size_t i = 0; text[i] != 0; ++i) {
        std::uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

}  // namespace

int main() {
    void* library = dlopen("./" KV_LIBRARY_FILE_NAME, RTLD_LAZY);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen() error: %s\n", dlerror());
        return 1;
    }
    std::printf("ext_library=%p\n", library);

    auto getClassNames = reinterpret_cast<GetClassNamesFn>(dlsym(library, "GetClassNames"));
    if (getClassNames == nullptr) {
        std::fprintf(stderr, "get GetClassNames() error: %s\n", dlerror());
        return 1;
    }
    std::printf("GetClassNames=%p\n", reinterpret_cast<void*>(getClassNames));
    std::printf("GetClassNames=");
    std::printf("%s\n", toUtf8(getClassNames()).c_str());
    std::fflush(stdout);

    auto getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(library, "GetClassObject"));
    if (getClassObject == nullptr) {
        std::fprintf(stderr, "get GetClassObject() error: %s\n", dlerror());
        return 1;
    }
    std::printf("GetClassObject=");
    void* object = nullptr;
    std::printf("%ld\n", getClassObject(nullptr, &object));
    std::fflush(stdout);

    // The object is left to the library's unloading, as the host's own check does.
    dlclose(library);
    return 0;
}
