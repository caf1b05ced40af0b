#!/usr/bin/env bash
# Builds the end-to-end suites without sanitizers (RelWithDebInfo, in
# build-memcheck/) and runs each under valgrind's memcheck: any memory error,
# and any definitely or indirectly lost block, fails the run.
#
#   scripts/memcheck.sh [BUILD]
#
# BUILD names an ordinary build to take the suites from instead (the test
# command passes build/, which holds them already): they are brought up to
# date there, its settings left as they are.
#
# The suites use loopback addresses of their own and the day log, as in the
# ordinary test run (each with a /tmp of its own); they run one after another.
source "$(dirname "$0")/common.sh"

ensure_packages "${BUILD_PACKAGES[@]}" valgrind

BUILD="${1:-$ROOT/build-memcheck}"
SUITES=(tests/addin/test_exchange tests/addin/test_registry tests/addin/test_lifecycle
        tests/stress/test_many_objects)

if [ -n "${1:-}" ]; then
  # valgrind and the sanitizers do not go together.
  if grep -q '^KV_SANITIZE:BOOL=ON$' "$BUILD/CMakeCache.txt" 2>/dev/null; then
    echo "$BUILD is built with the sanitizers: name a build without them" >&2
    exit 1
  fi
  say "Bringing the end-to-end suites in $BUILD up to date"
  [ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "$JOBS" --target "${SUITES[@]##*/}"
else
  say "Building the end-to-end suites in $BUILD (RelWithDebInfo, no sanitizers)"
  configure_and_build "$BUILD" -DKV_BUILD_TOOLS=OFF -DKV_BUILD_BENCH=OFF
fi

# valgrind runs the suites many times slower than they run natively.
export KV_TEST_WATCHDOG_SECONDS=300
started=$(date +%s)
failed=()
for suite in "${SUITES[@]}"; do
  program="$BUILD/$suite"
  name=$(basename "$suite")
  if [ ! -x "$program" ]; then
    echo "$name is not part of this build; skipped"
    continue
  fi
  say "valgrind memcheck: $name"
  suite_started=$(date +%s)
  status=0
  # The suites find the library and the test loader by the paths compiled
  # into them, so they run from anywhere.
  (cd "$BUILD" && "$ROOT/scripts/private-tmp.sh" valgrind --quiet --error-exitcode=1 --leak-check=full \
      --keep-debuginfo=yes \
      --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
      --log-file="$BUILD/memcheck-$name.log" "$program" --gtest_brief=1) || status=$?
  echo "$name: exit status $status, $(($(date +%s) - suite_started)) s (valgrind log: $BUILD/memcheck-$name.log)"
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    if [ -s "$BUILD/memcheck-$name.log" ]; then head -40 "$BUILD/memcheck-$name.log"; else echo "(valgrind reported nothing: a test failed)"; fi
  fi
done

say "memcheck wall time: $(($(date +%s) - started)) s"
if ((${#failed[@]})); then
  say "FAILED under valgrind: ${failed[*]}"
  exit 1
fi
say "No memory errors and no leaks"
