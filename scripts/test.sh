#!/usr/bin/env bash
# Builds everything and runs every test: once as built here, then the 32-bit
# Linux build under qemu (scripts/test-linux32.sh) and the Windows builds, x64
# under wine and x86 under the 32-bit wine (scripts/test-windows.sh), then the
# release package made in the older userland and with MinGW
# (scripts/package.sh, checked by scripts/check-release.sh), then everything
# with AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets and
# valgrind. At its end, failed or not, a table says how long each phase took.
source "$(dirname "$0")/common.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/test.sh runs as root (it installs packages, builds the release in a chroot and runs the suites in private namespaces): run it again with sudo." >&2
  exit 1
fi
source "$ROOT/scripts/userland.sh"

# Every phase's start and end, here and in the scripts this one runs.
KV_PHASES=$(mktemp "${TMPDIR:-/tmp}/kv-phases.XXXXXX")
export KV_PHASES
BACKGROUND_PIDS=() BACKGROUND_NAMES=() BACKGROUND_LOGS=()

# in_background NAME COMMAND...: runs COMMAND as the phase NAME while the run
# goes on, its output kept for wait_for. It gets a process group of its own, so
# that a failed run can stop it with everything it started.
in_background() {
  local name=$1 log
  shift
  log=$(mktemp "${TMPDIR:-/tmp}/kv-background.XXXXXX")
  set -m
  (
    PHASE=
    phase "$name"
    "$@"
    phase_done
  ) </dev/null >"$log" 2>&1 &
  set +m
  BACKGROUND_PIDS+=($!) BACKGROUND_NAMES+=("$name") BACKGROUND_LOGS+=("$log")
  echo "(started alongside: $name)"
}

# low_priority COMMAND...: runs COMMAND, and all it starts, at the lowest
# priority: it takes only the processor time that the rest leaves idle.
low_priority() {
  renice -n 19 -p "$BASHPID" >/dev/null
  "$@"
}

# wait_for NAME: waits for the background phase NAME and shows its output; the
# run fails where it failed.
wait_for() {
  local i log status=0
  for i in "${!BACKGROUND_NAMES[@]}"; do
    [ "${BACKGROUND_NAMES[i]}" = "$1" ] && [ -n "${BACKGROUND_PIDS[i]}" ] || continue
    say "$1 (ran alongside the steps before; its output:)"
    wait "${BACKGROUND_PIDS[i]}" || status=$?
    BACKGROUND_PIDS[i]=
    log=${BACKGROUND_LOGS[i]}
    cat -- "$log"
    rm -f -- "${log:?}"
    if ((status)); then
      echo "$1 failed (exit status $status)" >&2
      return "$status"
    fi
  done
}

finish() {
  local status=$? i pid ended
  # What ran alongside and was not waited for: its output stays for a look.
  for i in "${!BACKGROUND_PIDS[@]}"; do
    pid=${BACKGROUND_PIDS[i]}
    [ -n "$pid" ] || continue
    if kill -0 -- "-$pid" 2>/dev/null; then
      kill -TERM -- "-$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      echo "stopped: ${BACKGROUND_NAMES[i]} (its output so far: ${BACKGROUND_LOGS[i]})" >&2
    else
      ended=0
      wait "$pid" 2>/dev/null || ended=$?
      echo "${BACKGROUND_NAMES[i]} had ended, exit status $ended (its output: ${BACKGROUND_LOGS[i]})" >&2
    fi
  done
  ((status)) || phase_done
  say "Where the time went (wall seconds, and processor seconds of the phase's programs)"
  print_phases "$KV_PHASES"
  rm -f -- "${KV_PHASES:?}"
  if ((status)); then say "FAILED (exit status $status)"; else say "All tests passed"; fi
  exit "$status"
}
trap finish EXIT

phase "install: Debian packages and the emulator"
ensure_packages "${BUILD_PACKAGES[@]}" googletest zip unzip libxml2-utils binutils coreutils diffutils \
  adb iproute2 util-linux procps strace valgrind clang lld llvm libclang-rt-14-dev python3 locales wget \
  debootstrap gcc-multilib g++-multilib g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix \
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 wine64
ensure_qemu_user
# A locale with a decimal comma, as the host may set: numbers in the day log
# must not follow it.
if ! locale -a 2>/dev/null | grep -qiE '^ru_RU\.utf-?8$'; then
  say "Generating the ru_RU.UTF-8 locale"
  localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
fi

# Both mostly wait for the network on a fresh machine, and are kept once made.
in_background "userland: made or checked (in the background)" ensure_userland
in_background "32-bit wine: made or checked (in the background)" bash "$ROOT/tests/windows/wine32/setup.sh"

phase "build: this machine (build/)"
say "Building (build/)"
configure_and_build "$ROOT/build"
phase_done
# Most suites spend their time waiting on the network, on timers and on the
# emulator's other thread; on two processors the sanitizers' build, the
# largest, fills that time instead of minutes of its own.
in_background "build: sanitizers (build-asan/), at low priority alongside" \
  low_priority configure_and_build "$ROOT/build-asan" -DKV_SANITIZE=ON -DKV_BUILD_BENCH=OFF
# Each run of the suites gets a /tmp of its own: the tests read the day log
# there, and another program using the driver meanwhile must not write into it.
phase "suites: this machine"
say "Running the tests (with a private /tmp)"
(cd "$ROOT/build" && "$ROOT/scripts/private-tmp.sh" ctest -j "$JOBS" --output-on-failure --timeout 300)
phase_done

say "32-bit Linux"
bash "$ROOT/scripts/test-linux32.sh"
wait_for "32-bit wine: made or checked (in the background)"
say "Windows"
bash "$ROOT/scripts/test-windows.sh"

wait_for "userland: made or checked (in the background)"
say "Making the release package in the older Debian userland and with MinGW-w64"
bash "$ROOT/scripts/package.sh"
phase "release: checks"
say "Checking the release package"
bash "$ROOT/scripts/check-release.sh"

phase_done
wait_for "build: sanitizers (build-asan/), at low priority alongside"
phase "suites: sanitizers"
say "Running the tests under the sanitizers (with a private /tmp)"
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
  export KV_TEST_WATCHDOG_SECONDS=120
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd "$ROOT/build-asan" && "$ROOT/scripts/private-tmp.sh" ctest -j "$JOBS" --output-on-failure --timeout 600
)
phase_done

# valgrind runs a program on one processor: the fuzz targets, one at a time
# on one processor too, take the other.
in_background "fuzz: build and run (alongside memcheck)" bash "$ROOT/scripts/fuzz.sh" "${KV_FUZZ_SECONDS:-10}"
phase "memcheck: the end-to-end suites of build/ under valgrind"
say "The end-to-end suites under valgrind (the build of build/)"
bash "$ROOT/scripts/memcheck.sh" "$ROOT/build"
phase_done
wait_for "fuzz: build and run (alongside memcheck)"
