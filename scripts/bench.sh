#!/usr/bin/env bash
# Builds the benchmark program as Release (-O2) in build-bench/ and runs it:
# converter throughput, the small exchange and the bulk transfers through the
# loaded library, and the peak memory of a large transfer, as one table.
#
#   scripts/bench.sh [--rounds N] [--calls N] [--only memory|small|bulk|converters] [--check]
#   scripts/bench.sh --against REF [--rounds N]
#
# The terminal peer listens on 127.0.2.1:9004. The library writes its day log
# (/tmp/1C_log_YYYY-MM-DD.log) on every call, some thousands of lines a run.
#
# --against REF takes utils/ of git revision REF (a branch, a tag, a commit)
# into build-bench-against/ and builds kvbench with REF's converters beside this
# tree's, then times both on the same text in every round (N rounds, default
# 15), the one that goes first alternating, and prints this tree's speed as a
# share of REF's, the median of the rounds' ratios. Two runs made at different
# times differ by more than a real change does on a shared machine; timings
# that alternate in one process see the same load.
source "$(dirname "$0")/common.sh"

ensure_packages cmake g++ ninja-build

build_kvbench() {  # SOURCE BUILD [CMAKE OPTIONS...]
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DKV_BUILD_TESTS=OFF -DKV_BUILD_TOOLS=OFF -DKV_BUILD_BENCH=ON "${@:3}" >/dev/null
  cmake --build "$2" -j "$JOBS" --target kvbench
}

BUILD="$ROOT/build-bench"

if [ "${1:-}" != --against ]; then
  say "Building kvbench (Release, -O2) in $BUILD"
  build_kvbench "$ROOT" "$BUILD"
  say "Running kvbench $*"
  exec "$BUILD/bench/kvbench" "$@"
fi

# ---- --against REF ----
REF=${2:?--against needs a git revision}
shift 2
ROUNDS=15
while (($#)); do
  case $1 in
    --rounds) ROUNDS=${2:?--rounds needs a number}; shift 2 ;;
    *) echo "bench.sh --against: unknown argument $1 (only --rounds N)" >&2; exit 2 ;;
  esac
done
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "bench.sh: --rounds wants a number above 0" >&2; exit 2; }
COMMIT=$(git -C "$ROOT" rev-parse --verify --quiet "$REF^{commit}") ||
  { echo "bench.sh: $REF is not a revision of this repository" >&2; exit 2; }

# A build folder of its own, kept between runs so that only what changed is
# built again; REF's utils/ is unpacked into it afresh every time.
AGAINST="$ROOT/build-bench-against"
say "Unpacking utils/ of $REF ($COMMIT) into $AGAINST/ref"
rm -rf -- "${AGAINST:?}/ref"
mkdir -p "$AGAINST/ref"
git -C "$ROOT" archive "$COMMIT" utils | tar -x -m -C "$AGAINST/ref"

say "Building kvbench (Release, -O2) with the converters of $REF beside this tree's in $AGAINST"
build_kvbench "$ROOT" "$AGAINST" -DKV_BENCH_AGAINST_UTILS="$AGAINST/ref/utils" \
    -DKV_BENCH_AGAINST_NAME="$REF"

say "Running kvbench --only against --rounds $ROUNDS"
"$AGAINST/bench/kvbench" --only against --rounds "$ROUNDS"
