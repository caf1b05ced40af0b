#!/usr/bin/env bash
# scripts/check-hardening.sh on a small library built as the component is (an
# object library and two static libraries linked into one shared library,
# every object recording its switches, the hardening flags from an interface
# library): it passes when every part is hardened, and names the part that is
# not when one goes without the flags, records nothing or is not optimized,
# though the library as a whole still imports __stack_chk_fail and a checked
# function.
source "$(dirname "$0")/checks.sh"

for tool in cmake ninja g++ readelf ar nm; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done

base=$(mktemp -d "${TMPDIR:-/tmp}/kv-hardening-test.XXXXXX")
trap 'rm -rf -- "${base:?}"' EXIT

mkdir "$base/src"
cat >"$base/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(parts CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# BARE: the target built without the hardening flags; UNRECORDED: the one
# that records no switches.
set(BARE "" CACHE STRING "")
set(UNRECORDED "" CACHE STRING "")
add_library(hardening INTERFACE)
target_compile_options(hardening INTERFACE -fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
foreach(part first second)
  add_library(${part} STATIC ${part}.cpp)
endforeach()
add_library(own OBJECT own.cpp)
add_library(parts SHARED $<TARGET_OBJECTS:own>)
target_link_libraries(parts PRIVATE first second)
foreach(part first second own)
  if(NOT part STREQUAL BARE)
    target_link_libraries(${part} PRIVATE hardening)
  endif()
  if(NOT part STREQUAL UNRECORDED)
    target_compile_options(${part} PRIVATE -frecord-gcc-switches)
  endif()
endforeach()
EOF
# Each part copies into a local buffer (the stack protector's and the checked
# functions' business) and calls the next.
for part in first second own; do
  cat >"$base/src/$part.cpp" <<EOF
#include <cstdio>
#include <cstring>
int ${part}_next(const char *text, int n);
int $part(const char *text, int n) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s/%d", text, n);
  std::strcpy(buffer + 8, text);
  return std::strlen(buffer) + ${part}_next(buffer, n - 1);
}
EOF
done
cat >>"$base/src/own.cpp" <<'EOF'
int first(const char *, int);
int second(const char *, int);
int first_next(const char *text, int n) { return n > 0 ? second(text, n) : 0; }
int second_next(const char *text, int n) { return n > 0 ? own(text, n) : 0; }
int own_next(const char *text, int n) { return n > 0 ? first(text, n) : 0; }
EOF

# name|cmake options|what the check must print (parts split by ;)|what it must not print
while IFS='|' read -r name options expected unexpected; do
  # One build folder for all, each case setting every option again: CMake
  # looks for the compiler once.
  build="$base/build"
  status=0
  # shellcheck disable=SC2086 # the options are words
  output=$(cmake -S "$base/src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBARE= -DUNRECORDED= $options 2>&1 &&
    cmake --build "$build" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    expect "$name: the small library builds" false
    echo "$output"
    continue
  fi
  if [[ "$options" != *Debug* ]]; then
    imports=$(nm -D --undefined-only "$build/libparts.so" | awk '{ print $NF }')
    expect "$name: the library imports __stack_chk_fail and a checked function all the same" eval \
      'grep -q "^__stack_chk_fail" <<<"$imports" && grep -qE "^__[a-z0-9_]+_chk" <<<"$imports"'
  fi
  status=0
  output=$(bash "$REPO/scripts/check-hardening.sh" "$build" libparts.so 2>&1) || status=$?
  expect "$name: the check runs through" [ "$status" -eq 0 ]
  IFS=';' read -ra parts <<<"$expected"
  for part in "${parts[@]}"; do
    expect "$name: it says: $part" contains "$output" "$part"
  done
  [ -z "$unexpected" ] || expect "$name: and not: $unexpected" lacks "$output" "$unexpected"
done <<'CASES'
every part hardened||objects checked: 3, every one hardened|problem:
a static library without the flags|-DBARE=second|problem: libsecond.a(second.cpp.o) was compiled without -fstack-protector-strong (no stack protector switch;problem: libsecond.a(second.cpp.o) was compiled without -D_FORTIFY_SOURCE=2 (no _FORTIFY_SOURCE)|problem: CMakeFiles/own.dir
an object of the library itself without the flags|-DBARE=own|problem: CMakeFiles/own.dir/own.cpp.o was compiled without -fstack-protector-strong|problem: libfirst.a
a static library that records no switches|-DUNRECORDED=first|problem: libfirst.a(first.cpp.o) records no compiler switches|problem: libsecond.a
no optimization|-DCMAKE_BUILD_TYPE=Debug|problem: CMakeFiles/own.dir/own.cpp.o was compiled without optimization|
CASES

finish
