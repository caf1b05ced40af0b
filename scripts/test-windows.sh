#!/usr/bin/env bash
# The Windows libraries' tests, without any Microsoft software: both DLLs are
# cross-built with Debian's MinGW-w64 GCC (build-win64/, build-win32/), with
# our own host of Microsoft's table layout built by clang in Microsoft mode.
#   - Both: the layout check against that host (and that it objects to
#     ordinary virtual destructors), the DLL's machine type, exports, imports
#     and hardening; for x86 the conventions (stdcall operations, thiscall
#     destructor entries), proved at compile time and read back from the
#     built DLL.
#   - Both, run under wine (headless; x86 under Debian's 32-bit wine, itself
#     under qemu-i386-static, as tests/windows/wine32/setup.sh makes it): the
#     library's own suites and the Windows-only tests, and a whole session
#     driven by the Microsoft-layout host against kvterm on this machine;
#     kvhost.exe doctor in the cases an integrator meets first, and kvhost.exe
#     against kvterm.exe (the tools are built for Windows too: kvhost.exe,
#     kvterm.exe, and for x64 kvsoak.exe); kvdoctor.exe, doctor's window, in
#     a virtual X display (Xvfb): its automated run and its window driven
#     with xdotool, with screenshots in build-win64/kvdoctor-screenshots/.
#
#   scripts/test-windows.sh
#
# The wine prefix is made once per machine and user (wine64 in the caches of
# scripts/cache-root.sh, or KV_WINE_PREFIX). KV_BUILD_DIR names the build whose kvterm the tests talk
# to (default build/).
source "$(dirname "$0")/common.sh"

ensure_packages cmake ninja-build googletest g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix \
  wine64 clang lld llvm python3 iproute2 util-linux xvfb xdotool xclip imagemagick zip
ensure_qemu_user

NATIVE="${KV_BUILD_DIR:-$ROOT/build}"
if [ ! -x "$NATIVE/kvterm" ]; then
  say "Building kvterm for this machine in $NATIVE"
  configure_and_build "$NATIVE" --target kvterm
fi

# build_windows FOLDER TOOLCHAIN
build_windows() {
  cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/$2.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TOOLS=ON -DKV_BUILD_BENCH=OFF \
    -DKV_NATIVE_KVTERM="$NATIVE/kvterm" >/dev/null
  cmake --build "$1" -j "$JOBS"
}

started=$(date +%s)
say "Building for Windows x64 and x86 (build-win64/, build-win32/; MinGW-w64, clang in Microsoft mode)"
phase "build: Windows x64 (build-win64/)"
build_windows "$ROOT/build-win64" mingw-x86_64
phase "build: Windows x86 (build-win32/)"
build_windows "$ROOT/build-win32" mingw-i686
phase_done
echo "built in $(($(date +%s) - started)) s"

phase "32-bit wine: made or checked"
say "The 32-bit wine under qemu-i386-static (made once per machine)"
bash "$ROOT/tests/windows/wine32/setup.sh"

phase "suites: Windows x64 under wine64"
say "Windows x64 under wine64 (a private network namespace and /tmp)"
# The tests of the USB route need 127.0.0.1:9004 to themselves; wine's server
# makes the sockets, so it starts inside the namespace too.
export KV_TEST_WATCHDOG_SECONDS=120
(cd "$ROOT/build-win64" &&
  "$ROOT/tests/addin/in-netns.sh" "$ROOT/scripts/private-tmp.sh" ctest --output-on-failure --timeout 600)
x86_started=$(date +%s)
phase "suites: Windows x86 under the 32-bit wine"
say "Windows x86 under 32-bit wine (a private network namespace and /tmp)"
(cd "$ROOT/build-win32" &&
  "$ROOT/tests/addin/in-netns.sh" "$ROOT/scripts/private-tmp.sh" ctest --output-on-failure --timeout 600)
phase_done
echo "x86 under 32-bit wine: $(($(date +%s) - x86_started)) s"
say "The Windows tests took $(($(date +%s) - started)) s, builds included"
