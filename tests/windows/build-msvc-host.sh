#!/bin/sh
# Builds msvc_host.exe, our host with Microsoft's table layout, for x86_64 or
# i686: clang in Microsoft mode without any C runtime, kernel32's import
# library made by llvm-dlltool from a module definition, linked by lld-link.
# No Microsoft software is involved.
#
#   tests/windows/build-msvc-host.sh x86_64|i686 OUTPUT.exe
set -eu
arch=$1 out=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-msvc-host.XXXXXX")
trap 'rm -rf -- "${work:?}"' EXIT
case "$arch" in
  x86_64) machine=i386:x86-64 kill_at= ;;
  # kernel32's x86 exports carry no @N decoration; the import library maps them.
  i686) machine=i386 kill_at=-k ;;
  *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
llvm-dlltool -m "$machine" $kill_at -d "$here/kernel32-$arch.def" -l "$work/kernel32.lib"
clang++ --target="$arch-pc-windows-msvc" -std=c++17 -O1 -ffreestanding -fno-exceptions -fno-rtti \
  -fno-builtin -Wall -Wextra -Werror -c "$here/MsvcHost.cpp" -o "$work/MsvcHost.obj"
lld-link /nologo /entry:hostMain /subsystem:console /nodefaultlib "/out:$out" \
  "$work/MsvcHost.obj" "$work/kernel32.lib"
