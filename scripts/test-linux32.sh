#!/usr/bin/env bash
# The 32-bit Linux library's tests: the suites built for i386 (build-i386/)
# and run under qemu-i386-static with this machine's 32-bit C library, since
# this kernel does not run 32-bit programs itself; and a short soak of the
# 32-bit library against this machine's kvterm --chaos. Tests that wait on
# time run here too, with limits that hold under the emulator.
#
#   scripts/test-linux32.sh
#
# KV_BUILD_DIR names the build whose kvterm the tests talk to (default build/).
source "$(dirname "$0")/common.sh"

ensure_packages "${BUILD_PACKAGES[@]}" googletest gcc-multilib g++-multilib iproute2 util-linux adb
ensure_qemu_user

NATIVE="${KV_BUILD_DIR:-$ROOT/build}"
BUILD="$ROOT/build-i386"
if [ ! -x "$NATIVE/kvterm" ]; then
  say "Building kvterm for this machine in $NATIVE"
  configure_and_build "$NATIVE" --target kvterm
fi

phase "build: 32-bit Linux (build-i386/)"
say "Building for i386 (build-i386/, gcc -m32)"
started=$(date +%s)
configure_and_build "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/linux-i686.cmake" \
  -DKV_BUILD_BENCH=OFF -DKV_NATIVE_KVTERM="$NATIVE/kvterm"
echo "built in $(($(date +%s) - started)) s"

phase "suites: 32-bit Linux under qemu-i386-static"
say "Running the 32-bit suites under qemu-i386-static (with a private /tmp)"
# Every program runs through the emulator, several times slower than here.
export KV_TEST_WATCHDOG_SECONDS=120
(cd "$BUILD" && "$ROOT/scripts/private-tmp.sh" ctest -j "$JOBS" --output-on-failure --timeout 600)
phase_done
say "The 32-bit Linux tests took $(($(date +%s) - started)) s, builds included"
