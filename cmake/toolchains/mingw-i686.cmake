# Windows x86 with Debian's MinGW-w64 GCC. Tests run under Debian's 32-bit
# wine, itself under qemu-i386-static (tests/windows/wine32/setup.sh makes it).
set(KV_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../tests/windows/wine32/run.sh)
