#!/usr/bin/env bash
# The layout check of a Windows build: the component's tables, as MinGW's GCC
# builds them, against the tables of a host built with Microsoft's layout (our
# msvc_host, as clang lays it out in Microsoft mode). Runs the check twice:
# with the component's declaration as it is, which must match, and with
# ordinary virtual destructors (tests/windows/ordinary/HostConventions.h in
# place of addin/win's), which must not,
# so that the check cannot pass while checking nothing. On x86 the probe also
# proves at compile time that every operation is stdcall and every destructor
# entry thiscall, and must refuse to compile with thiscall operations
# (tests/windows/thiscall/HostConventions.h).
#
#   tests/windows/check-layout.sh ARCH MINGW_CXX CLANG SOURCE_ROOT GENERATED_DIR
set -euo pipefail
if [ $# -ne 5 ]; then
  echo "usage: $0 ARCH MINGW_CXX CLANG SOURCE_ROOT GENERATED_DIR" >&2
  exit 2
fi
ARCH=$1 CXX=$2 CLANG=$3 SRC=$4 GENERATED=$5
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kv-layout.XXXXXX")
trap 'rm -rf -- "${WORK:?}"' EXIT

"$CLANG" --target="$ARCH-pc-windows-msvc" -std=c++17 -ffreestanding -fno-exceptions -fno-rtti \
  -c -o /dev/null -Xclang -fdump-vtable-layouts -Xclang -fdump-record-layouts-simple \
  "$SRC/tests/windows/MsvcHost.cpp" >"$WORK/host.txt"

# dump DIR CONVENTIONS: GCC's own account of the component's tables, with the
# host conventions header found in the folder CONVENTIONS.
dump() {
  local dir=$1 conventions=$2
  mkdir -p "$dir"
  for source in "$SRC/addin/AddInNative.cpp" "$SRC/tests/windows/LayoutProbe.cpp"; do
    (cd "$dir" && "$CXX" -std=c++17 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601 \
      -I"$conventions" -I"$SRC/addin" -I"$SRC/utils" -I"$SRC/net" -I"$SRC/net/win" -I"$GENERATED" \
      -fdump-lang-class -c "$source" -o "$(basename "$source").o")
  done
}

echo "== the component as built"
dump "$WORK/built" "$SRC/addin/win"
status=0
python3 "$SRC/tests/windows/check_layout.py" "$WORK/host.txt" "$WORK"/built/*.class || status=1

echo
echo "== the same declaration with ordinary virtual destructors: the check must object"
dump "$WORK/ordinary" "$SRC/tests/windows/ordinary"
if python3 "$SRC/tests/windows/check_layout.py" "$WORK/host.txt" "$WORK"/ordinary/*.class >"$WORK/ordinary.txt"; then
  cat "$WORK/ordinary.txt"
  echo "the check found nothing wrong with ordinary virtual destructors: it checks nothing" >&2
  status=1
else
  grep -c DIFFERS "$WORK/ordinary.txt" | sed 's/^/slots that differ, as they must: /'
fi

if [ "$ARCH" = i686 ]; then
  echo
  echo "== the same declaration with thiscall operations: the probe must not compile"
  if (cd "$WORK" && "$CXX" -std=c++17 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601 \
      -I"$SRC/tests/windows/thiscall" -I"$SRC/addin" -I"$SRC/utils" -I"$SRC/net" -I"$SRC/net/win" \
      -I"$GENERATED" -fsyntax-only "$SRC/tests/windows/LayoutProbe.cpp") 2>"$WORK/thiscall.txt"; then
    echo "the probe compiled with thiscall operations: it checks nothing" >&2
    status=1
  else
    grep -c 'is not stdcall' "$WORK/thiscall.txt" | sed 's/^/operations the probe finds not stdcall, as it must: /'
  fi
fi
exit "$status"
