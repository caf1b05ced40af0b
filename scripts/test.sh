#!/usr/bin/env bash
# Builds everything and runs every test: once as built here, then the 32-bit
# Linux build under qemu (scripts/test-linux32.sh) and the Windows builds, x64
# under wine (scripts/test-windows.sh), then the release package made in the
# older userland and with MinGW (scripts/package.sh, checked by
# scripts/check-release.sh), then everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets and valgrind.
source "$(dirname "$0")/common.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/test.sh runs as root (it installs packages, builds the release in a chroot and runs the suites in private namespaces): run it again with sudo." >&2
  exit 1
fi

ensure_packages "${BUILD_PACKAGES[@]}" zip unzip libxml2-utils binutils adb iproute2 util-linux procps \
  strace valgrind clang libclang-rt-14-dev locales wget gcc-multilib g++-multilib
# A locale with a decimal comma, as the host may set: numbers in the day log
# must not follow it.
if ! locale -a 2>/dev/null | grep -qiE '^ru_RU\.utf-?8$'; then
  say "Generating the ru_RU.UTF-8 locale"
  localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
fi

say "Building (build/)"
configure_and_build "$ROOT/build"
# Each run of the suites gets a /tmp of its own: the tests read the day log
# there, and another program using the driver meanwhile must not write into it.
say "Running the tests (with a private /tmp)"
(cd "$ROOT/build" && "$ROOT/scripts/private-tmp.sh" ctest -j "$JOBS" --output-on-failure --timeout 300)

say "32-bit Linux"
bash "$ROOT/scripts/test-linux32.sh"
say "Windows"
bash "$ROOT/scripts/test-windows.sh"

say "Making the release package in the older Debian userland and with MinGW-w64"
bash "$ROOT/scripts/package.sh"
say "Checking the release package"
bash "$ROOT/scripts/check-release.sh"

say "Building with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)"
configure_and_build "$ROOT/build-asan" -DKV_SANITIZE=ON -DKV_BUILD_BENCH=OFF
say "Running the tests under the sanitizers (with a private /tmp)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
export KV_TEST_WATCHDOG_SECONDS=120
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$ROOT/build-asan" && "$ROOT/scripts/private-tmp.sh" ctest -j "$JOBS" --output-on-failure --timeout 600)

say "Fuzzing each target for a short while"
bash "$ROOT/scripts/fuzz.sh" "${KV_FUZZ_SECONDS:-10}"

say "The end-to-end suites under valgrind"
bash "$ROOT/scripts/memcheck.sh"

say "All tests passed"
