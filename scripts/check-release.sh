#!/usr/bin/env bash
# Checks the release package that package.sh made, as a customer's system
# would meet it:
#   1. the archive holds the four libraries, MANIFEST.XML naming each of them
#      with its system and width, and INFO.XML, all at its root;
#   2. each Linux library needs GLIBC_2.17 at most, no C++ runtime or
#      libgcc_s (no GLIBCXX_, CXXABI_ or GCC_ versions), only the C library's
#      own objects, exports exactly GetClassNames, GetClassObject and
#      DestroyObject, and is hardened: full RELRO, BIND_NOW, a stack that is not
#      executable, the stack protector and the checked buffer functions; the
#      32-bit one holds no vector instruction, so that it runs on any i686;
#   3. each Windows library is of its machine type, exports exactly the three
#      functions with undecorated names and imports only system DLLs;
#   4. whole sessions, each checking that the terminal keeps the uploaded table
#      byte for byte and that the download is exact:
#        64-bit Linux here (kvhost from build/, 127.0.3.1) and inside the older
#        userland (glibc 2.31, its own kvhost and kvterm, 127.0.3.2);
#        32-bit Linux here (the 32-bit kvhost built with the release, under
#        qemu-i386-static with this machine's 32-bit C library, 127.0.3.3) and
#        inside the userland with its 32-bit C library (127.0.3.4);
#        Windows x64 under wine, driven by our Microsoft-layout host
#        (127.0.8.1 to 127.0.8.3), and Windows x86 under Debian's 32-bit wine
#        under qemu-i386-static (127.0.9.1 to 127.0.9.3);
#   5. the x86 DLL's tables read from the build's copy of it: how each entry
#      returns (stdcall operations, thiscall destructor entries) and how the
#      thunks of the second and third base move the object pointer.
#   6. the tools' archive beside it (scripts/check-tools-zip.sh): its programs'
#      machine types, imports and glibc floor, and doctor through the Linux
#      kvhost here and the Windows x64 kvhost.exe under wine; then doctor
#      through its linux-i386/kvhost under qemu-i386-static with the packaged
#      32-bit library (127.0.3.7), in Russian and in English.
#
#   scripts/check-release.sh [ZIP]   (default: dist/kv_exchange_<version>.zip)
#
# Runs as root (the userland sessions enter it with chroot). KV_BUILD_DIR
# names the ordinary build whose kvhost and kvterm take the sessions here
# (default build/).
source "$(dirname "$0")/common.sh"
source "$ROOT/scripts/userland.sh"

ensure_packages cmake g++ ninja-build zip unzip binutils coreutils diffutils libxml2-utils \
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 wine64 clang lld llvm
ensure_qemu_user

VERSION=$(sed -n 's/^set(KV_VERSION "\(.*\)")$/\1/p' "$ROOT/CMakeLists.txt")
ZIP=${1:-$ROOT/dist/kv_exchange_${VERSION}.zip}
RELEASE_BUILD="$ROOT/build-release"
RELEASE_BUILD_32="$ROOT/build-release-32"
BUILD="${KV_BUILD_DIR:-$ROOT/build}"
# The C library's own objects: everything a glibc 2.17 system has.
C_LIBRARY_OBJECTS=(libc.so.6 libpthread.so.0 libdl.so.2 libm.so.6 librt.so.1)
GLIBC_FLOOR=2.17

if [ ! -f "$ZIP" ]; then
  echo "no release package at $ZIP: make it with scripts/package.sh" >&2
  exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kv-release.XXXXXX")
trap 'rm -rf -- "${WORK:?}"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# --- The archive ---------------------------------------------------------------
say "Unpacking $ZIP"
unzip -q "$ZIP" -d "$WORK/package"
entries=$(unzip -Z1 "$ZIP" | sort | tr '\n' ' ')
echo "entries: $entries"
[ "$entries" = "INFO.XML MANIFEST.XML kv_exchange_32.dll kv_exchange_64.dll libkv_exchange_32.so libkv_exchange_64.so " ] ||
  fail "the archive must hold exactly the four libraries, INFO.XML and MANIFEST.XML at its root"
xmllint --noout "$WORK/package/MANIFEST.XML" "$WORK/package/INFO.XML" ||
  fail "MANIFEST.XML or INFO.XML is not well-formed"
components=$(grep -o '<component [^>]*/>' "$WORK/package/MANIFEST.XML" | sort | tr '\n' ' ')
echo "MANIFEST.XML: $components"
expected='<component os="Linux" path="libkv_exchange_32.so" type="native" arch="i386"/> '
expected+='<component os="Linux" path="libkv_exchange_64.so" type="native" arch="x86_64"/> '
expected+='<component os="Windows" path="kv_exchange_32.dll" type="native" arch="i386"/> '
expected+='<component os="Windows" path="kv_exchange_64.dll" type="native" arch="x86_64"/> '
[ "$components" = "$expected" ] ||
  fail "MANIFEST.XML must name each library with its system and width, and nothing else"
LIBRARY="$WORK/package/libkv_exchange_64.so"
LIBRARY_32="$WORK/package/libkv_exchange_32.so"
DLL="$WORK/package/kv_exchange_64.dll"

# --- What the libraries need from the system ------------------------------------
newer_than_floor() {
  [ "$(printf '%s\n%s\n' "$1" "$GLIBC_FLOOR" | sort -V | tail -n 1)" != "$GLIBC_FLOOR" ]
}

# check_binary LIBRARY LOADER: prints what the library needs and exports, and
# one "problem: ..." line for every departure from what the release must be.
check_binary() {
  local library=$1 loader=$2 versions highest needed exports name
  # Version names both from the symbols and from the version-needs section,
  # so that a version that no symbol shows still counts.
  versions=$({
    objdump -T "$library" | grep -oE '\b(GLIBC|GLIBCXX|CXXABI|GCC)_[0-9][0-9.]*' || true
    readelf -V -W "$library" | sed -n 's/.*Name: \([A-Za-z_]*_[0-9][0-9.]*\).*/\1/p'
  } | sort -u)
  highest=$(grep '^GLIBC_' <<<"$versions" | sed 's/^GLIBC_//' | sort -V | tail -n 1)
  echo "highest GLIBC_ version: ${highest:-none}"
  [ -n "$highest" ] || echo "problem: no GLIBC_ versions at all (not a library linked against glibc?)"
  for name in $(grep '^GLIBC_' <<<"$versions"); do
    if ! newer_than_floor "${name#GLIBC_}"; then continue; fi
    echo "problem: needs $name, newer than GLIBC_$GLIBC_FLOOR:" \
      "$(objdump -T "$library" | awk -v v="$name" 'NF >= 2 { w = $(NF - 1); gsub(/[()]/, "", w); if (w == v) print $NF }' | sort -u | tr '\n' ' ')"
  done
  for name in $(grep -E '^(GLIBCXX|CXXABI|GCC)_' <<<"$versions" || true); do
    echo "problem: needs $name from a system C++ runtime or libgcc_s"
  done

  needed=$(readelf -d -W "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  echo "NEEDED: $needed"
  for name in $needed; do
    [[ " ${C_LIBRARY_OBJECTS[*]} $loader " == *" $name "* ]] || echo "problem: needs $name"
  done
  [ -n "$needed" ] || echo "problem: no NEEDED entries (not a dynamically linked library?)"

  # Hardening: the library runs inside the host's process.
  local program_headers dynamic undefined
  program_headers=$(readelf -l -W "$library")
  dynamic=$(readelf -d -W "$library")
  undefined=$(nm -D --undefined-only "$library" | awk '{ print $NF }')
  grep -q 'GNU_RELRO' <<<"$program_headers" && echo "RELRO: yes" ||
    echo "problem: no RELRO segment (link with -z relro)"
  grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW|\(BIND_NOW\)' <<<"$dynamic" && echo "BIND_NOW: yes" ||
    echo "problem: symbols are bound lazily (link with -z now; without it RELRO is partial)"
  if grep -qE 'GNU_STACK.* RW ' <<<"$program_headers"; then
    echo "stack: not executable"
  else
    echo "problem: the stack is executable or unmarked (link with -z noexecstack)"
  fi
  # One hardened object is enough to bring in __stack_chk_fail: each set of
  # switches the library's objects recorded (.GCC.command.line, one line for
  # each different set from GCC 11 on) must name the stack protector. GCC 10
  # records one string for each switch, which the linker merges: there only
  # check-hardening.sh, object by object, can tell.
  local recorded
  recorded=$(readelf -W -p .GCC.command.line "$library" 2>/dev/null | sed -n 's/^ *\[ *[0-9a-f]*\] *//p')
  if ! grep -qx '__stack_chk_fail\(@.*\)\?' <<<"$undefined"; then
    echo "problem: no stack protector (compile with -fstack-protector-strong)"
  elif [ -z "$recorded" ]; then
    echo "problem: no compiler switches recorded (compile with -frecord-gcc-switches): the stack protector cannot be checked part by part"
  elif ! grep -q '^GNU ' <<<"$recorded"; then
    if grep -qxE -- '-fstack-protector-(strong|all)' <<<"$recorded"; then
      echo "stack protector: yes (switches recorded one by one: each object is checked below)"
    else
      echo "problem: no part of the library was compiled with -fstack-protector-strong"
    fi
  elif grep -vqE -- '-fstack-protector-(strong|all)( |$)' <<<"$recorded"; then
    echo "problem: some of the library was compiled without -fstack-protector-strong:" \
      "$(grep -vE -- '-fstack-protector-(strong|all)( |$)' <<<"$recorded" | head -n 3 | tr '\n' ' ')"
  else
    echo "stack protector: yes (-fstack-protector-strong in every set of switches recorded: $(wc -l <<<"$recorded"))"
  fi
  grep -qE '^__[a-z0-9_]+_chk(@.*)?$' <<<"$undefined" &&
    echo "checked buffer functions: $(grep -E '^__[a-z0-9_]+_chk(@.*)?$' <<<"$undefined" | sed 's/@.*//' | sort -u | tr '\n' ' ')" ||
    echo "problem: no checked buffer functions (compile with -D_FORTIFY_SOURCE=2 and optimization)"

  exports=$(nm -D --defined-only --format=posix "$library" | awk '{ print $1 " " $2 }' | sort | tr '\n' ',')
  echo "exports: $exports"
  [ "$exports" = "DestroyObject T,GetClassNames T,GetClassObject T," ] ||
    echo "problem: the exports must be exactly the functions GetClassNames, GetClassObject and DestroyObject"
}

# The 32-bit converters take their scalar path: an i686 need not have SSE2.
no_vector_instructions() {
  local count
  count=$(objdump -d "$1" | grep -cE '%(x|y)mm[0-9]|%mm[0-7]' || true)
  echo "instructions on vector registers: $count"
  [ "$count" -eq 0 ] || echo "problem: $count instructions use vector registers"
}

# report NAME CHECK...: runs CHECK, shows what it found, and fails the run for
# each problem it names.
report() {
  local name=$1 output line
  shift
  output=$("$@" 2>&1) || true
  echo "$output"
  while IFS= read -r line; do
    if [[ "$line" == problem:* ]]; then fail "$name: ${line#problem: }"; fi
  done <<<"$output"
}

say "What libkv_exchange_64.so needs from the system (objdump -T, readelf -d -V, nm -D)"
report libkv_exchange_64.so check_binary "$LIBRARY" ld-linux-x86-64.so.2
say "What libkv_exchange_32.so needs from the system"
report libkv_exchange_32.so check_binary "$LIBRARY_32" ld-linux.so.2
report libkv_exchange_32.so no_vector_instructions "$LIBRARY_32"
# Large-file support: a day log past 2 GiB still takes the 32-bit library's lines.
if nm -D --undefined-only "$LIBRARY_32" | grep -qw 'open64'; then
  echo "large files: yes (open64)"
else
  fail "libkv_exchange_32.so: the day log is not opened with large-file support (_FILE_OFFSET_BITS=64)"
fi
say "kv_exchange_64.dll and kv_exchange_32.dll as Windows' loader sees them (objdump -p)"
report kv_exchange_64.dll "$ROOT/tests/windows/check-dll.sh" "$DLL" x86_64
report kv_exchange_32.dll "$ROOT/tests/windows/check-dll.sh" "$WORK/package/kv_exchange_32.dll" i686

# The packed DLL is stripped; the build's copy, with the same code, has the
# symbols that tell the tables' entries, and code from the exception tables.
say "kv_exchange_32.dll as a host built by Microsoft's compiler calls it (the build's copy of the packed DLL)"
BUILT_DLL_32="$ROOT/build-release-win32/kv_exchange_32.dll"
i686-w64-mingw32-objcopy -O binary -j .text "$BUILT_DLL_32" "$WORK/built.text"
i686-w64-mingw32-objcopy -O binary -j .text "$WORK/package/kv_exchange_32.dll" "$WORK/packed.text"
cmp -s "$WORK/built.text" "$WORK/packed.text" ||
  fail "$BUILT_DLL_32 does not hold the code of the packed kv_exchange_32.dll"
python3 "$ROOT/tests/windows/check_x86_calls.py" "$BUILT_DLL_32" ||
  fail "kv_exchange_32.dll: its table entries do not return or find their object as the host calls them"
report kv_exchange_32.dll "$ROOT/tests/windows/check-dll.sh" "$BUILT_DLL_32" i686

# The library's imports cannot show that every part of it was hardened: each
# object it is linked from, as its compiler recorded it and Ninja compiled it.
say "Every object the Linux libraries are linked from: its recorded switches and its compile command"
report libkv_exchange_64.so "$ROOT/scripts/check-hardening.sh" "$RELEASE_BUILD" libkv_exchange_64.so
report libkv_exchange_32.so "$ROOT/scripts/check-hardening.sh" "$RELEASE_BUILD_32" libkv_exchange_32.so

# The same check must tell a library linked against this machine's newer glibc
# apart, or it proves nothing.
host_glibc=$(getconf GNU_LIBC_VERSION | cut -d ' ' -f 2)
if [ -f "$BUILD/libkv_exchange_64.so" ] && newer_than_floor "$host_glibc"; then
  say "The same check on the library built here ($BUILD, glibc $host_glibc) must object"
  local_report=$(check_binary "$BUILD/libkv_exchange_64.so" ld-linux-x86-64.so.2)
  if grep -q "^problem: needs GLIBC_" <<<"$local_report"; then
    grep "^problem: needs GLIBC_\|^highest" <<<"$local_report"
  else
    fail "the check found nothing wrong with $BUILD/libkv_exchange_64.so, which was linked against glibc $host_glibc"
  fi
fi

# --- Sessions on this machine -----------------------------------------------------
say "Writing the session's table (several packets, Cyrillic names) and the terminal's document"
write_sample_table "$WORK/table.xml" 3000
write_sample_document "$WORK/document.xml"
echo "table: $(wc -c <"$WORK/table.xml") bytes; document: $(wc -c <"$WORK/document.xml") bytes"

if [ ! -x "$BUILD/kvhost" ] || [ ! -x "$BUILD/kvterm" ]; then
  say "Building kvhost and kvterm in $BUILD"
  [ -f "$BUILD/CMakeCache.txt" ] ||
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "$JOBS" --target kvhost kvterm
fi
for program in "$RELEASE_BUILD/kvhost" "$RELEASE_BUILD/kvterm" "$RELEASE_BUILD_32/kvhost"; do
  if [ ! -x "$program" ]; then
    echo "no $program from the userland: make the release with scripts/package.sh" >&2
    exit 1
  fi
done

# session NAME ADDRESS KVHOST KVTERM LIBRARY: one whole session here.
session() {
  local name=$1 address=$2
  mkdir -p "$WORK/$name"
  cp "$WORK/table.xml" "$WORK/document.xml" "$WORK/$name/"
  bash "$ROOT/scripts/session.sh" "$3" "$4" "$5" "$address" "$WORK/$name" ||
    fail "the session $name"
}

say "64-bit Linux here: $BUILD/kvhost with the packaged library against kvterm on 127.0.3.1"
session linux64-here 127.0.3.1 "$BUILD/kvhost" "$BUILD/kvterm" "$LIBRARY"

say "32-bit Linux here: the 32-bit kvhost under qemu-i386-static (glibc $host_glibc, i386), 127.0.3.3"
# This kernel does not run 32-bit programs itself.
write_wrapper "$WORK/kvhost32" "$(command -v qemu-i386-static)" -L / "$RELEASE_BUILD_32/kvhost"
session linux32-here 127.0.3.3 "$WORK/kvhost32" "$BUILD/kvterm" "$LIBRARY_32"

say "Windows x64 under wine: our Microsoft-layout host with the packaged DLL, 127.0.8.1 to 127.0.8.3"
"$ROOT/tests/windows/build-msvc-host.sh" x86_64 "$WORK/msvc_host.exe"
"$ROOT/tests/windows/host-session.sh" "$ROOT/tests/windows/wine-run.sh" "$WORK/msvc_host.exe" "$DLL" \
  "$BUILD/kvterm" 127.0.8 || fail "the session through kv_exchange_64.dll under wine"

# --- The integrator's tools ----------------------------------------------------------
# Their own archive beside the driver's: the programs' machine types, imports
# and glibc floor, and doctor once through each system's tool.
TOOLS_ZIP="$(dirname "$ZIP")/kv_exchange_tools_${VERSION}.zip"
say "The tools' archive $TOOLS_ZIP (doctor on 127.0.3.5 here and 127.0.3.6 under wine)"
report kv_exchange_tools "$ROOT/scripts/check-tools-zip.sh" "$TOOLS_ZIP" "$ZIP" 127.0.3

# The 32-bit kvhost from the tools' archive, as an integrator on a 32-bit
# Linux runs it, the driver's zip two folders up, from which it takes the
# 32-bit library: every check passes, the report in Russian for a Russian
# locale and in English with --lang en.
say "doctor through the tools' linux-i386/kvhost under qemu-i386-static, the driver's zip two folders up, against kvterm on 127.0.3.7"
(
  tools_top=$(basename "$TOOLS_ZIP" .zip)
  there="$WORK/doctor-i386"
  mkdir -p "$there"
  unzip -q "$TOOLS_ZIP" "$tools_top/linux-i386/kvhost" -d "$there" || exit 1
  cp "$ZIP" "$there/kv_exchange_${VERSION}.zip"
  kvhost32="$there/$tools_top/linux-i386/kvhost"
  PIDS=()
  start_listening 60 "$there/kvterm.log" "$BUILD/kvterm" --listen 127.0.3.7 --data-dir "$there/data" ||
    exit 1
  status=0
  for language in ru en; do
    if [ "$language" = ru ]; then
      verdict="Все проверки пройдены." locale=(env -u LC_ALL -u LC_MESSAGES LANG=ru_RU.UTF-8) option=()
    else
      verdict="All checks passed." locale=() option=(--lang en)
    fi
    result=0
    "${locale[@]}" "$(command -v qemu-i386-static)" -L / "$kvhost32" \
      --address 127.0.3.7 doctor "${option[@]}" >"$there/report" 2>&1 || result=$?
    sed 's/^/    /' "$there/report"
    if [ "$result" -ne 0 ] || [ "$(tail -n 1 "$there/report")" != "$verdict" ] ||
      ! grep -q "libkv_exchange_32.so \(from\|из архива\) $there/kv_exchange_${VERSION}.zip" "$there/report"; then
      echo "doctor in $language did not pass (exit status $result)" >&2
      status=1
    fi
  done
  kill -TERM "${PIDS[@]}" 2>/dev/null
  wait
  exit "$status"
) || fail "doctor through the tools' linux-i386/kvhost"

say "Windows x86 under 32-bit wine (qemu-i386-static): our Microsoft-layout host with the packaged DLL, 127.0.9.1 to 127.0.9.3"
bash "$ROOT/tests/windows/wine32/setup.sh"
"$ROOT/tests/windows/build-msvc-host.sh" i686 "$WORK/msvc_host32.exe"
"$ROOT/tests/windows/host-session.sh" "$ROOT/tests/windows/wine32/run.sh" "$WORK/msvc_host32.exe" \
  "$WORK/package/kv_exchange_32.dll" "$BUILD/kvterm" 127.0.9 ||
  fail "the session through kv_exchange_32.dll under 32-bit wine"

# --- The same sessions in the older userland ---------------------------------------
ensure_userland
say "64-bit Linux in the Debian $USERLAND_SUITE userland: its own kvhost and kvterm, 127.0.3.2"
mkdir -p "$WORK/linux64-there"
cp "$WORK/table.xml" "$WORK/document.xml" "$LIBRARY" "$WORK/linux64-there/"
in_userland --bind-ro "$ROOT/scripts" /kv/scripts --bind-ro "$RELEASE_BUILD" /kv/build \
  --bind "$WORK/linux64-there" /kv/work -- \
  bash /kv/scripts/session.sh /kv/build/kvhost /kv/build/kvterm /kv/work/libkv_exchange_64.so \
  127.0.3.2 /kv/work ||
  fail "the 64-bit session in the userland"

say "32-bit Linux in the userland: its 32-bit C library under qemu-i386-static, 127.0.3.4"
mkdir -p "$WORK/linux32-there" "$WORK/qemu"
cp "$WORK/table.xml" "$WORK/document.xml" "$LIBRARY_32" "$WORK/linux32-there/"
cp "$(command -v qemu-i386-static)" "$WORK/qemu/"
printf '#!/bin/sh\nexec /kv/qemu/qemu-i386-static -L / /kv/build32/kvhost "$@"\n' >"$WORK/qemu/kvhost32"
chmod +x "$WORK/qemu/kvhost32"
in_userland --bind-ro "$ROOT/scripts" /kv/scripts --bind-ro "$RELEASE_BUILD" /kv/build \
  --bind-ro "$RELEASE_BUILD_32" /kv/build32 --bind-ro "$WORK/qemu" /kv/qemu \
  --bind "$WORK/linux32-there" /kv/work -- \
  sh -c 'echo "the userland'\''s 32-bit C library: $(readlink -f /lib/ld-linux.so.2)" &&
    exec bash /kv/scripts/session.sh /kv/qemu/kvhost32 /kv/build/kvterm /kv/work/libkv_exchange_32.so \
      127.0.3.4 /kv/work' ||
  fail "the 32-bit session in the userland"

if ((failures)); then
  say "The release package failed $failures check(s)"
  exit 1
fi
say "The release package is good: $ZIP"
