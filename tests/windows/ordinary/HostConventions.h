// The Windows conventions with ordinary virtual destructors, as a declaration
// that missed Microsoft's single destructor entry would have them. The layout
// check builds the component once with this header in place of
// addin/win/HostConventions.h, and must object.
#pragma once

#include "../../../addin/win/HostConventions.h"

#undef KV_HOST_DESTRUCTOR
#undef KV_HOST_DESTRUCTOR_OVERRIDE
#undef KV_HOST_COMPONENT_DESTRUCTOR
#define KV_HOST_DESTRUCTOR(Class) \
public:                           \
    virtual ~Class() = default;
#define KV_HOST_DESTRUCTOR_OVERRIDE
#define KV_HOST_COMPONENT_DESTRUCTOR(Class)
#define KV_LAYOUT_CHECK_ORDINARY_DESTRUCTORS 1
