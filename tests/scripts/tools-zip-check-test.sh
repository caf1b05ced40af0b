#!/usr/bin/env bash
# scripts/check-tools-zip.sh on archives made of stand-ins: one small program
# built for each system and machine, that answers doctor with its verdict and
# kvterm's start with its "listening" line, under every name the archive
# holds (as a program with a window for kvdoctor.exe, which the check does not
# run), beside a driver's zip that they do not read. The archive that
# scripts/tools-zip.sh packs from them passes, the guide's block run in a
# folder of the two zips included, with a wine prefix made on the way, as on
# a new machine (where wine-run.sh's word of it once passed for kvterm's
# listening line); one
# without its top folder, one with an extra entry, one without
# linux-i386/kvhost and one whose linux-i386/kvhost is a 64-bit program each
# fail, with the problems that name what is wrong and no other. The Windows
# stand-ins carry the version resource that the build gives every Windows
# file; one without it fails too.
source "$(dirname "$0")/checks.sh"

# The programs of each build folder that tools-zip.sh takes.
LINUX_PROGRAMS=(kvhost kvterm)
LINUX32_PROGRAMS=(kvhost)
WIN64_PROGRAMS=(kvhost.exe kvterm.exe)
WIN32_PROGRAMS=(kvhost.exe)
WINDOW_PROGRAMS=(kvdoctor.exe)  # both Windows folders

for tool in gcc zip unzip readelf strip python3 x86_64-w64-mingw32-gcc i686-w64-mingw32-gcc \
  x86_64-w64-mingw32-windres i686-w64-mingw32-windres \
  x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump x86_64-w64-mingw32-strip i686-w64-mingw32-strip; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done
[ -x /usr/lib/wine/wine64 ] || skip "needs wine64, which runs the Windows doctor"

base=$(mktemp -d "${TMPDIR:-/tmp}/kv-tools-zip-test.XXXXXX")
# A new machine's: no wine prefix yet.
export KV_WINE_PREFIX=$base/wine64
trap 'WINEPREFIX=$KV_WINE_PREFIX /usr/lib/wine/wineserver -k >/dev/null 2>&1; rm -rf -- "${base:?}"' EXIT

cat >"$base/stand-in.c" <<'EOF'
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <unistd.h>

static int same(const char *a, const char *b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

static int say(const char *text) {
  const char *end = text;
  while (*end != 0) ++end;
  return write(1, text, end - text) == end - text ? 0 : 1;
}

int stand_in(int argc, char **argv, char **envp) {
  int english = 0, doctor = 0;
#ifdef _WIN32
  _setmode(1, _O_BINARY);
#endif
  for (int i = 1; i < argc; ++i) {
    if (same(argv[i], "--listen")) return say("kvterm: listening on a stand-in\n");
    if (same(argv[i], "doctor")) doctor = 1;
    if (same(argv[i], "--lang") && i + 1 < argc && same(argv[i + 1], "en")) english = 1;
  }
  if (!doctor) return 2;
  for (; !english && *envp != 0; ++envp) {
    if (same(*envp, "LANG=ru_RU.UTF-8")) return say("Все проверки пройдены.\n");
  }
  return say("All checks passed.\n");
}

#ifdef OWN_START
/* No __libc_start_main: this machine's C library would give it a version
   newer than the floor the check holds every program to. */
#ifdef __x86_64__
__asm__(".globl _start\n_start:\n"
        "  xor %ebp, %ebp\n  mov (%rsp), %edi\n  lea 8(%rsp), %rsi\n  lea 16(%rsp,%rdi,8), %rdx\n"
        "  and $-16, %rsp\n  call stand_in\n  mov %eax, %edi\n  call _exit\n");
#else
__asm__(".globl _start\n_start:\n"
        "  xor %ebp, %ebp\n  mov (%esp), %eax\n  lea 4(%esp), %ecx\n  lea 8(%esp,%eax,4), %edx\n"
        "  and $-16, %esp\n  sub $4, %esp\n  push %edx\n  push %ecx\n  push %eax\n"
        "  call stand_in\n  mov %eax, (%esp)\n  call _exit\n");
#endif
#else
int main(int argc, char **argv, char **envp) { return stand_in(argc, argv, envp); }
#endif
EOF

# The version resource as the build makes it (cmake/version.rc.in), with
# the version and the product name that the check wants.
VERSION=$(sed -n 's/^set(KV_VERSION "\(.*\)")$/\1/p' "$REPO/CMakeLists.txt")
PRODUCT=$(sed -n 's/^set(KV_PRODUCT_NAME "\(.*\)")$/\1/p' "$REPO/CMakeLists.txt")
sed -e "s/@KV_VERSION_MAJOR@/${VERSION%%.*}/g" -e "s/@KV_VERSION_MINOR@/${VERSION#*.}/g" \
  -e "s/@KV_VERSION@/$VERSION/g" -e "s/@KV_PRODUCT_NAME@/$PRODUCT/g" \
  -e 's/@KV_RESOURCE_TYPE@/VFT_APP/g' -e 's/@KV_RESOURCE_EXTRA@//g' -e 's/@KV_[A-Z_]*@/stand-in/g' \
  "$REPO/cmake/version.rc.in" >"$base/version.rc"

# build FOLDER COMPILER [OPTIONS...]: the stand-in as FOLDER/stand-in; for
# Windows, with the version resource.
build() {
  local folder=$1 output sources=("$base/stand-in.c") windres
  shift
  mkdir -p "$base/$folder"
  windres=${1%-gcc}-windres
  if [[ "$1" == *mingw32-gcc ]]; then
    if ! output=$("$windres" -O coff -i "$base/version.rc" -o "$base/$folder/version.o" 2>&1); then
      printf '%s\n' "$output"
      skip "the version resource does not build for $folder"
    fi
    sources+=("$base/$folder/version.o")
  fi
  if ! output=$("$@" -O2 -o "$base/$folder/stand-in" "${sources[@]}" 2>&1); then
    printf '%s\n' "$output"
    skip "the stand-in does not build for $folder"
  fi
  # MinGW's linker adds .exe to the name.
  [ ! -f "$base/$folder/stand-in.exe" ] || mv "$base/$folder/stand-in.exe" "$base/$folder/stand-in"
}
own_start=(-DOWN_START -nostartfiles -fno-pie -no-pie -fno-stack-protector)
build linux gcc "${own_start[@]}"
build linux32 gcc -m32 "${own_start[@]}"
build win64 x86_64-w64-mingw32-gcc -Wl,--dynamicbase,--nxcompat
build win32 i686-w64-mingw32-gcc -Wl,--dynamicbase,--nxcompat
build win64-window x86_64-w64-mingw32-gcc -mwindows -Wl,--dynamicbase,--nxcompat
build win32-window i686-w64-mingw32-gcc -mwindows -Wl,--dynamicbase,--nxcompat
# The same program without its version resource.
x86_64-w64-mingw32-gcc -O2 -Wl,--dynamicbase,--nxcompat -o "$base/unversioned.exe" "$base/stand-in.c"
for folder in linux linux32 win64 win32; do
  case $folder in
    linux) programs=("${LINUX_PROGRAMS[@]}") ;;
    linux32) programs=("${LINUX32_PROGRAMS[@]}") ;;
    win64) programs=("${WIN64_PROGRAMS[@]}") ;;
    win32) programs=("${WIN32_PROGRAMS[@]}") ;;
  esac
  for program in "${programs[@]}"; do cp "$base/$folder/stand-in" "$base/$folder/$program"; done
done
for folder in win64 win32; do
  for program in "${WINDOW_PROGRAMS[@]}"; do cp "$base/$folder-window/stand-in" "$base/$folder/$program"; done
done
# The names the guide's block unzips and the release gives.
version=$(sed -n 's/^set(KV_VERSION "\(.*\)")$/\1/p' "$REPO/CMakeLists.txt")
# The driver's zip beside the tools': the stand-ins do not read it.
mkdir "$base/driver"
: >"$base/driver/libkv_exchange_64.so"
: >"$base/driver/kv_exchange_64.dll"
driver="$base/kv_exchange_$version.zip"
(cd "$base/driver" && zip -q -X "$driver" libkv_exchange_64.so kv_exchange_64.dll)

top=kv_exchange_tools_$version
good="$base/$top.zip"
status=0
output=$(bash "$REPO/scripts/tools-zip.sh" "$good" "$base/linux" "$base/linux32" "$base/win64" "$base/win32" 2>&1) ||
  status=$?
expect "tools-zip.sh packs the stand-ins" [ "$status" -eq 0 ]
[ "$status" -eq 0 ] || { printf '%s\n' "$output"; finish; }
mkdir "$base/packed"
unzip -q "$good" -d "$base/packed"

# rezip ARCHIVE [FOLDER]: ARCHIVE made afresh of what $base/packed/$top holds
# now, inside the top folder, or from FOLDER, a folder of it, as its root.
rezip() {
  rm -f -- "$1"
  if [ $# -eq 2 ]; then
    (cd "$base/packed/$top/$2" && zip -q -X -r "$1" .)
  else
    (cd "$base/packed" && zip -q -X -r "$1" "$top")
  fi
}
# A case's archive has the good one's name, as a customer's would.
bad_case() {
  mkdir -p "$base/$1"
  echo "$base/$1/$top.zip"
}

# check NAME ARCHIVE STATUS [PROBLEM...]: the check ends with STATUS and
# reports exactly the PROBLEMs, each a line's start.
check() {
  local name=$1 archive=$2 wanted=$3 problem found status=0 output
  shift 3
  output=$(bash "$REPO/scripts/check-tools-zip.sh" "$archive" "$driver" 127.0.14 2>&1) || status=$?
  expect "$name: exit status $wanted" [ "$status" -eq "$wanted" ]
  [ "$status" -eq "$wanted" ] || echo "  got $status"
  for problem in "$@"; do
    expect "$name: it says: $problem" contains "$output" "problem: $problem"
  done
  found=$(grep -c '^problem: ' <<<"$output")
  expect "$name: no other problem" [ "$found" -eq $# ]
  [ "$found" -eq $# ] || grep '^problem: ' <<<"$output"
  if [ "$wanted" -eq 0 ]; then
    expect "$name: doctor passed through the guide's block in Russian, linux-x86_64/kvhost in English with and without --library, and windows-x64/kvhost.exe" \
      [ "$(grep -c -e '^    All checks passed\.$' -e '^    Все проверки пройдены\.$' <<<"$output")" -eq 4 ]
    expect "$name: the guide's block unzipped the tools' zip and ran doctor" \
      contains "$output" "    cd $top/linux-x86_64"
    expect "$name: the wine prefix was made on the way" [ -f "$KV_WINE_PREFIX/system.reg" ]
  fi
}

check "the packed archive" "$good" 0

exactly="the tools' archive must hold exactly README.txt and the eight programs in their folders, all in $top/"

archive=$(bad_case no-top-folder)
rezip "$archive" .
check "no top folder" "$archive" 1 "$exactly" "the tools' archive has entries outside $top/: "

archive=$(bad_case extra-entry)
cp "$base/linux/stand-in" "$base/packed/$top/linux-x86_64/kvsoak"
rezip "$archive"
rm "$base/packed/$top/linux-x86_64/kvsoak"
check "an extra entry" "$archive" 1 "$exactly"

archive=$(bad_case no-i386-kvhost)
mv "$base/packed/$top/linux-i386/kvhost" "$base/i386-kvhost"
rezip "$archive"
check "linux-i386/kvhost missing" "$archive" 1 "$exactly"

archive=$(bad_case 64-bit-i386-kvhost)
cp "$base/packed/$top/linux-x86_64/kvhost" "$base/packed/$top/linux-i386/kvhost"
rezip "$archive"
mv -f "$base/i386-kvhost" "$base/packed/$top/linux-i386/kvhost"
check "a 64-bit linux-i386/kvhost" "$archive" 1 "linux-i386/kvhost is not for Intel 80386"

archive=$(bad_case unversioned-kvterm)
cp "$base/packed/$top/windows-x64/kvterm.exe" "$base/kvterm.exe"
cp "$base/unversioned.exe" "$base/packed/$top/windows-x64/kvterm.exe"
rezip "$archive"
mv -f "$base/kvterm.exe" "$base/packed/$top/windows-x64/kvterm.exe"
check "windows-x64/kvterm.exe without a version resource" "$archive" 1 \
  "windows-x64/kvterm.exe: no version resource"

finish
