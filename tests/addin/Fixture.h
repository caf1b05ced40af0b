// A host with the library loaded and one component object, for the suites
// that look at the component as the host sees it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "SubstituteHost.h"

namespace kvtest {

// One load of the library per test program, as a host keeps it loaded.
inline Library& sharedLibrary() {
    static Library library;
    return library;
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        component = std::make_unique<Component>(sharedLibrary(), &memory, &connection);
        log.mark();
    }
    void TearDown() override { component.reset(); }

    Variant call(long method, std::vector<Variant>& params) const {
        Variant result;
        EXPECT_TRUE(component->callFunction(method, result, params));
        return result;
    }

    MemoryManager memory;
    Connection connection;
    std::unique_ptr<Component> component;
    DayLog log;
};

}  // namespace kvtest
