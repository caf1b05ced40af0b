#!/usr/bin/env bash
# Builds the benchmark program as Release (-O2) in build-bench/ and runs it:
# converter throughput, the small exchange and the bulk transfers through the
# loaded library, and the peak memory of a large transfer, as one table.
#
#   scripts/bench.sh [--rounds N] [--calls N] [--only memory|small|bulk|converters] [--check]
#
# The terminal peer listens on 127.0.2.1:9004. The library writes its day log
# (/tmp/1C_log_YYYY-MM-DD.log) on every call, some thousands of lines a run.
source "$(dirname "$0")/common.sh"

ensure_packages cmake g++ ninja-build

BUILD="$ROOT/build-bench"
say "Building kvbench (Release, -O2) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DKV_BUILD_TESTS=OFF -DKV_BUILD_TOOLS=OFF -DKV_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target kvbench

say "Running kvbench $*"
"$BUILD/bench/kvbench" "$@"
