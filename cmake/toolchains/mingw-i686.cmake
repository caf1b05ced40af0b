# Windows x86 with Debian's MinGW-w64 GCC. This machine cannot run 32-bit
# Windows programs; the DLL is checked statically.
set(KV_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
