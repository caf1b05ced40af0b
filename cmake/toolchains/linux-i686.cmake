# 32-bit Linux (i386) with the machine's own GCC and its multilib (Debian's
# g++-multilib). This machine's kernel does not run 32-bit programs: tests run
# under qemu-i386-static (Debian's qemu-user-static) with the machine's own
# 32-bit C library (-L /).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# Large-file support: past 2 GiB a day log opened without it would lose its
# lines in a 32-bit process while the 64-bit ones went on.
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
find_program(KV_QEMU_I386 qemu-i386-static)
if(KV_QEMU_I386)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KV_QEMU_I386} -L /)
endif()
