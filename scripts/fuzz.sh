#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in build-fuzz/ and runs each for SECONDS.
#
#   scripts/fuzz.sh [SECONDS]        (default 60)
#
# Seeds come from fuzz/corpus/<target>/ and are never written to; new inputs
# go to build-fuzz/corpus/<target>/, crashes to build-fuzz/artifacts/<target>/.
# The targets run with a /tmp of their own (scripts/private-tmp.sh), so that
# the component's day-log lines stay out of the real /tmp/1C_log_*.log. Exit status 1 when any target found something.
source "$(dirname "$0")/common.sh"

SECONDS_PER_TARGET=${1:-60}
BUILD="$ROOT/build-fuzz"
TARGETS=(utf8_to_utf16 utf16_to_utf8 cp1251 dotted_address reply_reader)

ensure_packages cmake ninja-build clang libclang-rt-14-dev

say "Building the fuzz targets (clang, libFuzzer, ASan + UBSan) in $BUILD"
CC=clang CXX=clang++ cmake -S "$ROOT/fuzz" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]/#/fuzz_}"

# The reply reader logs every exchange: a cap keeps a long run's day log from
# filling memory.
export KV_PRIVATE_TMP_SIZE=512m
cd "$ROOT"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in "${TARGETS[@]}"; do
  max_len=4096
  # The reply arrives through a socket pair: room for several frames and a
  # payload that spans many reads.
  [ "$target" = reply_reader ] && max_len=65536
  work="$BUILD/corpus/$target"
  artifacts="$BUILD/artifacts/$target/"
  mkdir -p "$work" "$artifacts"
  say "Fuzzing $target for $SECONDS_PER_TARGET s"
  # An announced length of 4 GiB must not turn into an allocation that size:
  # the malloc limit makes libFuzzer report any single allocation above it.
  if "$ROOT/scripts/private-tmp.sh" "$BUILD/fuzz_$target" "$work" "$ROOT/fuzz/corpus/$target" \
      -max_total_time="$SECONDS_PER_TARGET" -max_len="$max_len" -timeout=10 \
      -rss_limit_mb=2048 -malloc_limit_mb=512 -artifact_prefix="$artifacts" \
      -print_final_stats=1 >"$BUILD/$target.log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^stat::new_units_added|^stat::peak_rss_mb" "$BUILD/$target.log" | tr '\n' ' '
    echo
  else
    echo "FOUND SOMETHING: see $BUILD/$target.log and $artifacts"
    grep -E "ERROR|SUMMARY|==[0-9]+==" "$BUILD/$target.log" | head -5
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  say "Fuzz findings in: ${failed[*]} (reproduce: $BUILD/fuzz_<target> <artifact>)"
  exit 1
fi
say "No findings in ${#TARGETS[@]} targets x $SECONDS_PER_TARGET s"
