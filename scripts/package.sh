#!/usr/bin/env bash
# Makes the release package, dist/kv_exchange_<version>.zip: the component for
# every desktop system the platform runs on, each stripped, with MANIFEST.XML
# naming them and INFO.XML, all at the archive's root:
#
#   libkv_exchange_64.so   Linux x86_64   built in Debian 11 (GCC 10, glibc 2.31)
#   libkv_exchange_32.so   Linux i386     built there too, with its multilib compiler
#   kv_exchange_64.dll     Windows x64    built with Debian's MinGW-w64 GCC
#   kv_exchange_32.dll     Windows x86    built with Debian's MinGW-w64 GCC
#
# Built in that userland, the Linux libraries load on every Linux of their
# width with glibc 2.17 or newer; all four carry their C++ runtime inside and
# need nothing from the system but its C library (on Windows: KERNEL32, WS2_32
# and msvcrt). Beside it, dist/kv_exchange_tools_<version>.zip holds the
# integrator's tools for each system (scripts/tools-zip.sh): kvhost.exe,
# kvdoctor.exe and kvterm.exe for Windows x64, kvhost.exe and kvdoctor.exe for x86, kvhost and kvterm for Linux
# x86_64 and kvhost for Linux i386 from the userland, in a folder named after
# the archive. This is the one way the release archive is made; the
# package_zip target of an ordinary build only makes a "-devbuild" archive of
# that build's library inside its build folder.
#
#   scripts/package.sh
#
# Runs as root: the userland is made on first use under /var/cache/kv-exchange/
# (KV_USERLAND_CACHE; debootstrap from the Debian mirror in the machine's apt
# sources, or KV_DEBIAN_MIRROR) and entered with chroot. Build folders:
# build-release/ and build-release-32/ (with kvhost and kvterm, for
# check-release.sh), build-release-win64/ and build-release-win32/.
source "$(dirname "$0")/common.sh"
source "$ROOT/scripts/userland.sh"

ensure_packages cmake ninja-build zip g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
phase "userland: made or checked"
ensure_userland

VERSION=$(sed -n 's/^set(KV_VERSION "\(.*\)")$/\1/p' "$ROOT/CMakeLists.txt")
made=$(stat -c %Y "$USERLAND_STAMP")

# build_in_userland FOLDER TARGETS [CMAKE OPTIONS...]
build_in_userland() {
  local out=$1 targets=$2
  shift 2
  # Ninja does not see a compiler change: a build folder from an earlier
  # userland starts again from nothing.
  if [ -d "$out" ] && [ "$(cat "$out/.userland" 2>/dev/null)" != "$made" ]; then
    say "$out was built in another userland: starting it afresh"
    rm -rf --one-file-system -- "${out:?}"
  fi
  mkdir -p "$out"
  echo "$made" >"$out/.userland"
  # The clone is visible read-only inside: nothing there writes to the sources.
  in_userland --bind-ro "$ROOT" /kv/src --bind "$out" /kv/build -- sh -ec "
    g++ --version | head -n 1
    cmake -S /kv/src -B /kv/build -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF $* >/dev/null
    cmake --build /kv/build -j $JOBS --target $targets"
}

started=$(date +%s)
phase "build: release, Linux x86_64 in the userland (build-release/)"
say "Linux x86_64: the library, kvhost and kvterm as Release in the userland ($ROOT/build-release)"
build_in_userland "$ROOT/build-release" "kv_exchange_64 kvhost kvterm"
phase "build: release, Linux i386 in the userland (build-release-32/)"
say "Linux i386: the library and a 32-bit kvhost as Release in the userland ($ROOT/build-release-32)"
build_in_userland "$ROOT/build-release-32" "kv_exchange_32 kvhost" \
  -DCMAKE_TOOLCHAIN_FILE=/kv/src/cmake/toolchains/linux-i686.cmake

# build_windows FOLDER TOOLCHAIN TARGETS
build_windows() {
  cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/$2.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_TOOLS=ON -DKV_BUILD_BENCH=OFF >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$1" -j "$JOBS" --target $3
}
say "Windows x64 and x86: the DLLs and the tools with MinGW-w64 ($ROOT/build-release-win64, -win32)"
x86_64-w64-mingw32-g++-posix --version | head -n 1
phase "build: release, Windows x64 (build-release-win64/)"
build_windows "$ROOT/build-release-win64" mingw-x86_64 "kv_exchange_64 kvhost kvdoctor kvterm"
phase "build: release, Windows x86 (build-release-win32/)"
build_windows "$ROOT/build-release-win32" mingw-i686 "kv_exchange_32 kvhost kvdoctor"
phase "release: packing"
echo "built in $(($(date +%s) - started)) s"

name="kv_exchange_$VERSION.zip"
say "Packing $name into $ROOT/dist/"
mkdir -p "$ROOT/dist"
# A rename within dist/ means nobody ever sees half an archive.
incoming=$(mktemp "$ROOT/dist/.incoming-XXXXXX")
stage=$(mktemp -d "${TMPDIR:-/tmp}/kv-package.XXXXXX")
trap 'rm -f -- "${incoming:?}"; rm -rf -- "${stage:?}"' EXIT
components="Windows|i386|$ROOT/build-release-win32/kv_exchange_32.dll|i686-w64-mingw32-strip"
components+=",Windows|x86_64|$ROOT/build-release-win64/kv_exchange_64.dll|x86_64-w64-mingw32-strip"
components+=",Linux|i386|$ROOT/build-release-32/libkv_exchange_32.so|strip"
components+=",Linux|x86_64|$ROOT/build-release/libkv_exchange_64.so|strip"
sed "s/@KV_VERSION@/$VERSION/" "$ROOT/tools/package/INFO.XML.in" >"$stage/INFO.XML"
cmake "-DCOMPONENTS=$components" -DINFO="$stage/INFO.XML" -DSTAGE="$stage/zip" \
  -DZIP_TOOL="$(command -v zip)" -DOUTPUT="$incoming.zip" -P "$ROOT/tools/package/make_zip.cmake"
mv "$incoming.zip" "$incoming"
chmod 644 "$incoming"
mv "$incoming" "$ROOT/dist/$name"
unzip -l "$ROOT/dist/$name" 2>/dev/null || ls -l "$ROOT/dist/$name"

tools_name="kv_exchange_tools_$VERSION.zip"
say "Packing the integrator's tools into $ROOT/dist/$tools_name"
bash "$ROOT/scripts/tools-zip.sh" "$ROOT/dist/$tools_name" "$ROOT/build-release" \
  "$ROOT/build-release-32" "$ROOT/build-release-win64" "$ROOT/build-release-win32"
phase_done
say "Release package: $ROOT/dist/$name and $ROOT/dist/$tools_name (check them with scripts/check-release.sh)"
