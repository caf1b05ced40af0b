// How the host's interface looks on Linux, where the platform is built with
// GCC: the Itanium layout, two table entries per virtual destructor, the
// ordinary calling convention. Included by host_api.h.
#pragma once

#include <cstddef>

#define KV_HOST_CALL

#define KV_HOST_DESTRUCTOR(Class) \
public:                           \
    virtual ~Class() = default;

// What an implementation of an interface adds for the destructor's entries:
// nothing, its own destructor overrides them.
#define KV_HOST_DESTRUCTOR_OVERRIDE

// IComponentBase keeps the virtual destructor of its bases.
#define KV_HOST_COMPONENT_DESTRUCTOR(Class)

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

// The host's value record as its declaration comes out on this target
// (struct tm is 56 bytes on x86_64; 44 on i386, where 8-byte members are
// aligned to 4 inside structures).
namespace hostrecord {
#if defined(__x86_64__)
inline constexpr std::size_t kSize = 64;
inline constexpr std::size_t kLengthOffset = 8;
inline constexpr std::size_t kElementCountOffset = 56;
inline constexpr std::size_t kTypeOffset = 60;
#elif defined(__i386__)
inline constexpr std::size_t kSize = 52;
inline constexpr std::size_t kLengthOffset = 4;
inline constexpr std::size_t kElementCountOffset = 44;
inline constexpr std::size_t kTypeOffset = 48;
#else
#error "no record layout is known for this target"
#endif
}  // namespace hostrecord
