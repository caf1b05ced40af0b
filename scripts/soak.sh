#!/usr/bin/env bash
# The soak: thousands of exchanges through the real library against terminal
# simulators that misbehave at random (kvterm --chaos with a fixed seed), first
# with one component object, then with four objects on four threads.
#
#   scripts/soak.sh [EXCHANGES]     (default 5000 exchanges per object)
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

EXCHANGES=${1:-5000}
if ! [[ "$EXCHANGES" =~ ^[0-9]+$ ]] || ((EXCHANGES < 1)); then
  echo "usage: scripts/soak.sh [EXCHANGES]  (a positive number, default 5000)" >&2
  exit 2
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
