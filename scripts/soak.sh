#!/usr/bin/env bash
# The soak: thousands of exchanges through the real library against terminal
# simulators that misbehave at random (kvterm --chaos with a fixed seed), first
# with one component object, then with four objects on four threads.
#
#   scripts/soak.sh [EXCHANGES]     (default 5000 exchanges per object)
#   scripts/soak.sh --windows [EXCHANGES]
#
# --windows soaks kv_exchange_64.dll instead: kvsoak.exe under wine (built
# with MinGW-w64 in build-win64/, or KV_WIN_BUILD_DIR), four objects on four
# threads, each against its own kvterm.exe --chaos, with the process's handle
# count and private bytes from the warm-up on (Windows' own counters; the
# heap is not measured there).
#
# Exits non-zero on any wrong outcome, any lost descriptor, a kind of fault
# that never occurred at one of the kvterms or far from the asked rate, more
# than 1 MiB of resident memory growth after warm-up, or heap growth after
# warm-up above 4 KiB plus 8 bytes per exchange, or from three fifths of the
# run on above 4 KiB. Run it in a network namespace of its own, if others use the
# machine's loopback addresses:
#   unshare -n sh -c 'ip link set lo up && bash scripts/soak.sh'
# (once built, it needs no network: the Debian packages are there already).
source "$(dirname "$0")/common.sh"

WINDOWS=0
if [ "${1:-}" = --windows ]; then
  WINDOWS=1
  shift
fi
EXCHANGES=${1:-5000}
if ! [[ "$EXCHANGES" =~ ^[0-9]+$ ]] || ((EXCHANGES < 1)); then
  echo "usage: scripts/soak.sh [--windows] [EXCHANGES]  (a positive number, default 5000)" >&2
  exit 2
fi

if ((WINDOWS)); then
  ensure_packages cmake ninja-build g++-mingw-w64-x86-64-posix wine64 util-linux iproute2
  WIN_BUILD="${KV_WIN_BUILD_DIR:-$ROOT/build-win64}"
  say "Building kv_exchange_64.dll, kvterm.exe and kvsoak.exe with MinGW-w64 in $WIN_BUILD"
  cmake -S "$ROOT" -B "$WIN_BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/mingw-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TOOLS=ON -DKV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$WIN_BUILD" -j "$JOBS" --target kv_exchange_64 kvterm kvsoak
  # wine makes every socket in its server: in a network namespace of its own
  # (127.0.4.6 to .9 there), with a /tmp of its own where that server starts
  # (tests/windows/in-netns-wine.sh).
  say "Four objects on four threads under wine: $EXCHANGES exchanges each, each against its own kvterm.exe"
  status=0
  (cd "$WIN_BUILD" && "$ROOT/tests/windows/in-netns-wine.sh" "$ROOT/tests/windows/wine-run.sh" ./kvsoak.exe \
    --exchanges "$EXCHANGES" --objects 4 --address 127.0.4.6 --seed 4242) || status=1
  if ((status == 0)); then say "Soak passed"; else say "Soak FAILED"; fi
  exit "$status"
fi
BUILD="${KV_BUILD_DIR:-$ROOT/build}"  # another folder for a second checkout or a side build
# Loopback addresses that no test uses: the tests' short soak has 127.0.4.1 to .5.
ADDRESS=127.0.4.6
SEED=4242

ensure_packages "${BUILD_PACKAGES[@]}"

generator=()
[ -f "$BUILD/CMakeCache.txt" ] || generator=(-G Ninja)
say "Configuring in $BUILD (RelWithDebInfo)"
cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
say "Building the library, kvterm and kvsoak"
cmake --build "$BUILD" -j "$JOBS" --target kv_exchange_64 kvterm kvsoak

# kvsoak makes tens of thousands of driver calls, each a few lines in the day
# log; private-tmp.sh gives them a /tmp of their own instead of the machine's.
status=0
say "One object: $EXCHANGES exchanges against kvterm --chaos $SEED on $ADDRESS"
"$ROOT/scripts/private-tmp.sh" "$BUILD/kvsoak" --exchanges "$EXCHANGES" --objects 1 --address "$ADDRESS" --seed "$SEED" \
  --library "$BUILD/libkv_exchange_64.so" --kvterm "$BUILD/kvterm" || status=1

say "Four objects on four threads: $EXCHANGES exchanges each, each against its own kvterm"
"$ROOT/scripts/private-tmp.sh" "$BUILD/kvsoak" --exchanges "$EXCHANGES" --objects 4 --address "$ADDRESS" --seed "$SEED" \
  --library "$BUILD/libkv_exchange_64.so" --kvterm "$BUILD/kvterm" || status=1

if ((status == 0)); then
  say "Soak passed"
else
  say "Soak FAILED"
fi
exit "$status"
