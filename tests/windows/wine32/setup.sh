#!/usr/bin/env bash
# Makes the 32-bit wine that runs the x86 DLL's tests on this machine, whose
# kernel runs no 32-bit code: Debian's 32-bit wine, of the same version as
# the machine's wine64, unpacked into a folder of its own (about 580 MB) and
# run entirely under qemu-i386-static. Nothing is installed into the
# machine's system; apt only learns i386 as a foreign architecture, to
# download the packages.
#
#   tests/windows/wine32/setup.sh
#
# The folder is KV_WINE32_ROOT (default wine32-root in the cache of
# scripts/cache-root.sh), made once per machine and user and again when
# wine64 changes version; its prefix KV_WINE32_PREFIX (default wine32 there)
# is warmed once. It needs qemu-i386-static 9 or newer (scripts/common.sh installs
# it): 7.2 took MAP_FIXED_NOREPLACE as a hint, which sent wine's reservation
# of its address space round for minutes, and hung a process that has a
# second thread in a blocking connect. What it takes to make wine run there:
#   - wine starts every process by exec'ing "<folder of its binary>/wine",
#     which this kernel refuses for i386: that name becomes a script that
#     runs the real binary (wine.bin) under qemu. The preloader
#     (wine32-preloader) is left out: wine would exec it the same way, and
#     the kernel would refuse it too;
#   - the folder's own ld.so.cache (ldconfig -r): without it the emulated
#     loader reads this machine's and takes whatever 32-bit libraries the
#     machine happens to have (gcc-multilib's C library in /lib32);
#   - user32 needs zlib1.dll in wine's i386-windows folder (without it a
#     program hangs), where unpacking the packages puts none: a copy of
#     libz-mingw-w64's, as a real file, since the machine's 64-bit
#     wineserver serves the 32-bit programs and opens their DLLs by their
#     path on this machine.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../scripts/common.sh
source "$HERE/../../../scripts/common.sh"
# shellcheck source=../../../scripts/cache-root.sh
source "$ROOT/scripts/cache-root.sh"
CACHE=$KV_USER_CACHE
WINE32_ROOT=$KV_WINE32_ROOT_DIR
WINE32_PREFIX=$KV_WINE32_PREFIX_DIR

ensure_packages wine64
ensure_qemu_user
version=$(dpkg-query -W -f='${Version}' wine64)
# The second part names what goes into the folder besides wine's packages:
# a folder made another way is made again.
stamp="wine $version, wrapper, ld.so.cache, zlib1.dll"
mkdir -p "$(dirname "$WINE32_ROOT")" "$CACHE"

exec 9>"$WINE32_ROOT.lock"
flock 9
if [ "$(cat "$WINE32_ROOT/.kv-wine32" 2>/dev/null)" != "$stamp" ]; then
  say "Making the 32-bit wine ($stamp) in $WINE32_ROOT"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  work=$(mktemp -d "$WINE32_ROOT.new.XXXXXX")
  trap 'rm -rf --one-file-system -- "${work:?}"' EXIT
  mkdir "$work/debs" "$work/root"
  download() { (cd "$work/debs" && apt-get download -q "$@" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true); }
  packages=("libwine:i386=$version" "wine32:i386=$version" libc6:i386 libgcc-s1:i386 libz-mingw-w64)
  download "${packages[@]}"
  if [ "$(find "$work/debs" -name '*.deb' | wc -l)" -ne "${#packages[@]}" ]; then
    apt-get update -qq
    rm -f "$work"/debs/*.deb
    download "${packages[@]}"
  fi
  [ "$(find "$work/debs" -name '*.deb' | wc -l)" -eq "${#packages[@]}" ] || {
    echo "could not download ${packages[*]}" >&2
    exit 1
  }
  for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
  root=$work/root
  cp "$root/usr/i686-w64-mingw32/lib/zlib1.dll" "$root/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll"
  ldconfig -r "$root"
  mv "$root/usr/lib/wine/wine" "$root/usr/lib/wine/wine.bin"
  printf '#!/bin/sh\nexec %s -L %s -0 "$0" %s/usr/lib/wine/wine.bin "$@"\n' \
    "$(command -v qemu-i386-static)" "$WINE32_ROOT" "$WINE32_ROOT" >"$root/usr/lib/wine/wine"
  chmod 755 "$root/usr/lib/wine/wine"
  echo "$stamp" >"$root/.kv-wine32"
  # The old folder goes aside under a name of ours first, so that an
  # interrupted removal never leaves half a folder under the real name.
  if [ -e "$WINE32_ROOT" ]; then
    mv -- "$WINE32_ROOT" "$work/old"
  fi
  mv -- "$root" "$WINE32_ROOT"
  rm -rf --one-file-system -- "$WINE32_PREFIX"
  du -sh "$WINE32_ROOT" | sed 's/^/size: /'
fi

if [ ! -f "$WINE32_PREFIX/system.reg" ]; then
  say "Warming the 32-bit wine prefix $WINE32_PREFIX (once)"
  started=$(date +%s)
  export WINEPREFIX="$WINE32_PREFIX" WINEARCH=win32 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  unset DISPLAY WAYLAND_DISPLAY
  mkdir -p "$WINE32_PREFIX"
  /usr/lib/wine/wineserver -p </dev/null >>"$CACHE/wine32.log" 2>&1 || true
  "$WINE32_ROOT/usr/lib/wine/wine" wineboot --init </dev/null >>"$CACHE/wine32.log" 2>&1 || true
  /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true
  [ -f "$WINE32_PREFIX/system.reg" ] || {
    echo "the 32-bit wine did not make its prefix: see $CACHE/wine32.log" >&2
    exit 1
  }
  echo "warmed in $(($(date +%s) - started)) s"
fi
