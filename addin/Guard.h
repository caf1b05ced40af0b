// The firewall at the host boundary: no exception may unwind into the host,
// whose frames know nothing of C++ exceptions.
#pragma once

#include <utility>

#include "LogToFile.h"

template <class Result, class Body>
Result guarded(const char* operation, Result fallback, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        LogToFile::log("ERROR ", operation, ": unexpected failure");
        return fallback;
    }
}

template <class Body>
void guarded(const char* operation, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        LogToFile::log("ERROR ", operation, ": unexpected failure");
    }
}
