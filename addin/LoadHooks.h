// The lines the library writes when the loader loads and unloads it; the
// platform's hook (posix/, win/) calls these.
#pragma once

#include "SystemFiles.h"
#include "Texts.h"

inline void logLibraryLoaded() noexcept {
    const char* const pieces[] = {texts::kLoadedBanner, texts::kVersion, texts::kLoadedTail};
    sysfiles::appendLoaderLine(pieces, 3);
}

inline void logLibraryUnloaded() noexcept {
    const char* const pieces[] = {texts::kUnloadedBanner};
    sysfiles::appendLoaderLine(pieces, 1);
}
