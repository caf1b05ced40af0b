#!/usr/bin/env bash
# Checks the release package that package.sh made, as a customer's system
# would meet it:
#   1. the archive holds the library, MANIFEST.XML and INFO.XML at its root;
#   2. the library needs GLIBC_2.17 at most, no C++ runtime or libgcc_s (no
#      GLIBCXX_, CXXABI_ or GCC_ versions), only the C library's own objects,
#      exports exactly GetClassNames, GetClassObject and DestroyObject, and is
#      hardened: full RELRO, BIND_NOW, a stack that is not executable, the
#      stack protector and the checked buffer functions;
#   3. it runs a whole session on this machine: kvhost from build/ against
#      kvterm on 127.0.3.1;
#   4. it runs the same session inside the older userland (glibc 2.31), with
#      kvhost and kvterm built there, on 127.0.3.2.
#
#   scripts/check-release.sh [ZIP]   (default: dist/kv_exchange_<version>_linux_x86_64.zip)
#
# Runs as root (the last step enters the userland with chroot). KV_BUILD_DIR
# names the ordinary build whose kvhost and kvterm take step 3 (default build/).
source "$(dirname "$0")/common.sh"
source "$ROOT/scripts/userland.sh"

ensure_packages cmake g++ ninja-build zip unzip binutils coreutils diffutils

VERSION=$(sed -n 's/^set(KV_VERSION "\(.*\)")$/\1/p' "$ROOT/CMakeLists.txt")
ZIP=${1:-$ROOT/dist/kv_exchange_${VERSION}_linux_x86_64.zip}
RELEASE_BUILD="$ROOT/build-release"
BUILD="${KV_BUILD_DIR:-$ROOT/build}"
# The C library's own objects: everything a glibc 2.17 system has.
ALLOWED_NEEDED=(libc.so.6 libpthread.so.0 libdl.so.2 libm.so.6 librt.so.1 ld-linux-x86-64.so.2)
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
[ "$entries" = "INFO.XML MANIFEST.XML libkv_exchange_64.so " ] ||
  fail "the archive must hold exactly INFO.XML, MANIFEST.XML and libkv_exchange_64.so at its root"
LIBRARY="$WORK/package/libkv_exchange_64.so"

# --- What the library needs from the system ---------------------------------------
newer_than_floor() {
  [ "$(printf '%s\n%s\n' "$1" "$GLIBC_FLOOR" | sort -V | tail -n 1)" != "$GLIBC_FLOOR" ]
}

# check_binary LIBRARY: prints what the library needs and exports, and one
# "problem: ..." line for every departure from what the release must be.
check_binary() {
  local library=$1 versions highest needed exports name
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
    [[ " ${ALLOWED_NEEDED[*]} " == *" $name "* ]] || echo "problem: needs $name"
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
  grep -qx '__stack_chk_fail\(@.*\)\?' <<<"$undefined" && echo "stack protector: yes" ||
    echo "problem: no stack protector (compile with -fstack-protector-strong)"
  grep -qE '^__[a-z0-9_]+_chk(@.*)?$' <<<"$undefined" &&
    echo "checked buffer functions: $(grep -E '^__[a-z0-9_]+_chk(@.*)?$' <<<"$undefined" | sed 's/@.*//' | sort -u | tr '\n' ' ')" ||
    echo "problem: no checked buffer functions (compile with -D_FORTIFY_SOURCE=2 and optimization)"

  exports=$(nm -D --defined-only --format=posix "$library" | awk '{ print $1 " " $2 }' | sort | tr '\n' ',')
  echo "exports: $exports"
  [ "$exports" = "DestroyObject T,GetClassNames T,GetClassObject T," ] ||
    echo "problem: the exports must be exactly the functions GetClassNames, GetClassObject and DestroyObject"
}

say "What the packaged library needs from the system (objdump -T, readelf -d -V, nm -D)"
report=$(check_binary "$LIBRARY")
echo "$report"
while IFS= read -r line; do
  if [[ "$line" == problem:* ]]; then fail "${line#problem: }"; fi
done <<<"$report"

# The same check must tell a library linked against this machine's newer glibc
# apart, or it proves nothing.
host_glibc=$(getconf GNU_LIBC_VERSION | cut -d ' ' -f 2)
if [ -f "$BUILD/libkv_exchange_64.so" ] && newer_than_floor "$host_glibc"; then
  say "The same check on the library built here ($BUILD, glibc $host_glibc) must object"
  local_report=$(check_binary "$BUILD/libkv_exchange_64.so")
  if grep -q "^problem: needs GLIBC_" <<<"$local_report"; then
    grep "^problem: needs GLIBC_\|^highest" <<<"$local_report"
  else
    fail "the check found nothing wrong with $BUILD/libkv_exchange_64.so, which was linked against glibc $host_glibc"
  fi
fi

# --- A session on this machine -------------------------------------------------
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

say "Session on this machine: $BUILD/kvhost with the packaged library against kvterm on 127.0.3.1"
mkdir -p "$WORK/here"
cp "$WORK/table.xml" "$WORK/document.xml" "$WORK/here/"
bash "$ROOT/scripts/session.sh" "$BUILD/kvhost" "$BUILD/kvterm" "$LIBRARY" 127.0.3.1 "$WORK/here" ||
  fail "the session through the packaged library on this machine"

# --- The same session in the older userland ---------------------------------------
ensure_userland
if [ ! -x "$RELEASE_BUILD/kvhost" ] || [ ! -x "$RELEASE_BUILD/kvterm" ]; then
  echo "no kvhost or kvterm from the userland in $RELEASE_BUILD: make the release with scripts/package.sh" >&2
  exit 1
fi
say "Session in the Debian $USERLAND_SUITE userland: its own kvhost and kvterm, the packaged library, 127.0.3.2"
mkdir -p "$WORK/there"
cp "$WORK/table.xml" "$WORK/document.xml" "$LIBRARY" "$WORK/there/"
in_userland --bind-ro "$ROOT/scripts" /kv/scripts --bind-ro "$RELEASE_BUILD" /kv/build \
  --bind "$WORK/there" /kv/work -- \
  bash /kv/scripts/session.sh /kv/build/kvhost /kv/build/kvterm /kv/work/libkv_exchange_64.so \
  127.0.3.2 /kv/work ||
  fail "the session through the packaged library in the userland"

if ((failures)); then
  say "The release package failed $failures check(s)"
  exit 1
fi
say "The release package is good: $ZIP"
