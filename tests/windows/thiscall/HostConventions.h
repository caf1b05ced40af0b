// The Windows conventions with thiscall operations, as a declaration that
// took the member default for every entry would have them: the host pushes
// the object pointer and our code would read it from ECX. The layout check
// compiles the probe once with this header in place of addin/win's, and the
// probe must refuse to compile.
#pragma once

#include "../../../addin/win/HostConventions.h"

#undef KV_HOST_CALL
#if defined(__i386__)
#define KV_HOST_CALL __attribute__((thiscall))
#else
#define KV_HOST_CALL
#endif
