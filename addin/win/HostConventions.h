// How the host's interface looks on Windows, where the platform is built with
// Microsoft's compiler. Its layout differs from GCC's in two ways that matter
// here: a virtual destructor takes one table entry (a "deleting destructor"
// with a flags argument, bit 0 meaning "also free the memory") where GCC makes
// two; and on x86 the host declares every operation of its interfaces
// stdcall (the object pointer pushed first, the callee pops it with the
// arguments) while the destructor entry keeps the compiler's default for
// members, thiscall (the object in ECX). MinGW's GCC gives Itanium
// destructors, so each interface declares the single entry itself, as an
// ordinary virtual function, and keeps its real destructor out of the table.
// Included by host_api.h.
#pragma once

#include <cstddef>

#if defined(__i386__)
#define KV_HOST_CALL __attribute__((stdcall))
#define KV_HOST_DESTRUCTOR_CALL __attribute__((thiscall))
#else
#define KV_HOST_CALL
#define KV_HOST_DESTRUCTOR_CALL
#endif

// Microsoft's single destructor entry. Implementations end the object (and
// free it when bit 0 of `flags` is set) and return its address.
#define KV_HOST_DESTRUCTOR(Class)                                            \
public:                                                                      \
    virtual void* KV_HOST_DESTRUCTOR_CALL deletingDestructor(unsigned int flags) = 0; \
                                                                             \
protected:                                                                   \
    ~Class() = default;                                                      \
                                                                             \
public:

// What an implementation of an interface adds for the destructor's entry. One
// override serves all three bases of the component.
#define KV_HOST_DESTRUCTOR_OVERRIDE \
    void* KV_HOST_DESTRUCTOR_CALL deletingDestructor(unsigned int flags) override;

#define KV_HOST_COMPONENT_DESTRUCTOR(Class) \
protected:                                  \
    ~Class() = default;

// The exports are listed in the library's module definition.
#define KV_EXPORT extern "C"

// The host's value record as its declaration comes out on Windows: struct tm
// is 36 bytes and the union is aligned to 8; the text's length follows its
// pointer.
namespace hostrecord {
inline constexpr std::size_t kSize = 48;
inline constexpr std::size_t kLengthOffset = sizeof(void*);
inline constexpr std::size_t kElementCountOffset = 40;
inline constexpr std::size_t kTypeOffset = 44;
}  // namespace hostrecord
