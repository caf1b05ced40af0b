/* Preloaded into every program of the 32-bit wine under qemu-i386-static.
 * Debian's qemu (7.2) passes MAP_FIXED_NOREPLACE through as a hint only, so
 * wine's reservation of its address space, which asks for fixed addresses
 * this way and expects a refusal where something is mapped already, gets
 * mappings elsewhere instead and loops for minutes. This does what the flag
 * promises: map, and where the mapping is not at the address asked for,
 * unmap it and fail with EEXIST. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

static void* map(void* address, size_t length, int protection, int flags, int fd, uint64_t offset) {
    if ((offset & 4095) != 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    const int noReplace = (flags & MAP_FIXED_NOREPLACE) != 0;
    flags &= ~MAP_FIXED_NOREPLACE;
    void* p = (void*)syscall(SYS_mmap2, address, length, protection, flags, fd,
                             (unsigned long)(offset >> 12));
    if (p == MAP_FAILED || !noReplace || p == address) return p;
    syscall(SYS_munmap, p, length);
    errno = EEXIST;
    return MAP_FAILED;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    return map(address, length, protection, flags, fd, (uint64_t)(uint32_t)offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
    return map(address, length, protection, flags, fd, (uint64_t)offset);
}
