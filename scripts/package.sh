#!/usr/bin/env bash
# Makes the release package, dist/kv_exchange_<version>_linux_x86_64.zip: the
# library built as Release in an older Debian userland (Debian 11: GCC 10,
# glibc 2.31), stripped, with MANIFEST.XML and INFO.XML at the archive's root.
# Built there, it loads on every x86_64 Linux with glibc 2.17 or newer and
# needs no C++ runtime from the system. This is the one way the release
# archive is made; the package_zip target of an ordinary build only makes a
# "-devbuild" archive inside its build folder.
#
#   scripts/package.sh
#
# Runs as root: the userland is made on first use under /var/cache/kv-exchange/
# (KV_USERLAND_CACHE; debootstrap from the Debian mirror in the machine's apt
# sources, or KV_DEBIAN_MIRROR) and entered with chroot. The build folder is build-release/; kvhost and kvterm are built
# there as well, for check-release.sh.
source "$(dirname "$0")/common.sh"
source "$ROOT/scripts/userland.sh"

ensure_userland

OUT="$ROOT/build-release"
# Ninja does not see a compiler change: a build folder from an earlier userland
# starts again from nothing.
made=$(stat -c %Y "$USERLAND_STAMP")
if [ -d "$OUT" ] && [ "$(cat "$OUT/.userland" 2>/dev/null)" != "$made" ]; then
  say "$OUT was built in another userland: starting it afresh"
  rm -rf --one-file-system -- "${OUT:?}"
fi
mkdir -p "$OUT"
echo "$made" >"$OUT/.userland"
say "Building the library, kvhost and kvterm as Release in the userland (build folder $OUT)"
started=$(date +%s)
# The clone is visible read-only inside: nothing there writes to the sources.
in_userland --bind-ro "$ROOT" /kv/src --bind "$OUT" /kv/build -- sh -ec "
  g++ --version | head -n 1
  cmake -S /kv/src -B /kv/build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_PACKAGE_SUFFIX= \
    -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
  cmake --build /kv/build -j $JOBS --target kv_exchange_64 kvhost kvterm package_zip"
echo "built in $(($(date +%s) - started)) s"

inside=$(sed -n 's/^KV_PACKAGE_BUILD_ZIP:INTERNAL=//p' "$OUT/CMakeCache.txt")
built="$OUT/${inside#/kv/build/}"
name=$(basename "$built")
if [ ! -f "$built" ]; then
  echo "the build made no package ($built is missing)" >&2
  exit 1
fi

say "Putting $name into $ROOT/dist/"
mkdir -p "$ROOT/dist"
# A rename within dist/ means nobody ever sees half an archive.
incoming=$(mktemp "$ROOT/dist/.incoming-XXXXXX")
trap 'rm -f -- "${incoming:?}"' EXIT
cp "$built" "$incoming"
chmod 644 "$incoming"
mv "$incoming" "$ROOT/dist/$name"
unzip -l "$ROOT/dist/$name" 2>/dev/null || ls -l "$ROOT/dist/$name"
say "Release package: $ROOT/dist/$name (check it with scripts/check-release.sh)"
