#!/usr/bin/env bash
# Checks the integrator's tools' archive as a customer's system meets it, as
# check-release.sh checks the libraries:
#   - everything in one folder named after the archive, holding exactly
#     README.txt, windows-x64/ (kvhost.exe, kvdoctor.exe, kvterm.exe),
#     windows-x86/ (kvhost.exe, kvdoctor.exe), linux-x86_64/ (kvhost, kvterm)
#     and linux-i386/ (kvhost);
#   - the Linux programs: their machine type (x86_64, i386), GLIBC_2.17 at
#     most, no C++ runtime or libgcc_s from the system, only the C library's
#     own objects;
#   - the Windows programs: their machine type, imports only of system DLLs
#     (no MinGW runtime DLL), address randomisation and no-execute data;
#     kvdoctor.exe a GUI program (no console window), which may import the
#     system's GUI libraries too;
#   - doctor as a newcomer runs it, from a folder holding only the two zips,
#     side by side as downloaded, against that system's kvterm from the
#     archive: on Linux, the guide's block (docs/ru/README.md, the one after
#     GUIDE_MARK) run as written, its example address replaced by kvterm's
#     (ADDRESS_PREFIX.5), for a user whose locale is Russian; then in English,
#     and with --library naming the driver's zip; on Windows x64 under wine,
#     kvhost.exe with nothing beside it (ADDRESS_PREFIX.6). Each time doctor
#     takes the library out of the driver's zip itself, every check must
#     pass, and its temporary folder must be gone after it.
#     (check-release.sh runs the i386 kvhost under qemu-i386-static.)
#
#   scripts/check-tools-zip.sh TOOLS_ZIP DRIVER_ZIP ADDRESS_PREFIX
#
# Prints what it found and one "problem: ..." line per departure; exit status
# 1 then.
set -uo pipefail
source "$(dirname "$0")/common.sh"
if [ $# -ne 3 ]; then
  echo "usage: $0 TOOLS_ZIP DRIVER_ZIP ADDRESS_PREFIX" >&2
  exit 2
fi
TOOLS_ZIP=$1 DRIVER_ZIP=$2 PREFIX=$3
TOP=$(basename "$TOOLS_ZIP" .zip)
# The line of the guide right before the block that a newcomer runs, and the
# address the block gives as its example.
GUIDE=$ROOT/docs/ru/README.md
GUIDE_MARK="<!-- scripts/check-tools-zip.sh runs this block as written -->"
GUIDE_ADDRESS=192.168.1.20
C_LIBRARY_OBJECTS=(libc.so.6 libpthread.so.0 libdl.so.2 libm.so.6 librt.so.1)
# ADVAPI32 seeds the stack protector's guard (libssp asks it for random bytes).
WINDOWS_IMPORTS=(ADVAPI32.dll KERNEL32.dll msvcrt.dll WS2_32.dll)
# kvdoctor.exe's window.
# VERSION reads the loaded library's version resource for its title.
GUI_IMPORTS=(COMCTL32.dll comdlg32.dll GDI32.dll ole32.dll SHELL32.dll USER32.dll VERSION.dll)
# What every Windows file's version resource must name.
VERSION=$(sed -n 's/^set(KV_VERSION "\(.*\)")$/\1/p' "$ROOT/CMakeLists.txt")
PRODUCT=$(sed -n 's/^set(KV_PRODUCT_NAME "\(.*\)")$/\1/p' "$ROOT/CMakeLists.txt")
GLIBC_FLOOR=2.17
problems=0
problem() { echo "problem: $*"; problems=$((problems + 1)); }

work_folder kv-tools-check

if [ ! -f "$TOOLS_ZIP" ]; then
  problem "no tools' archive at $TOOLS_ZIP"
  exit 1
fi
# The folder a newcomer downloads the two zips into, the tools' zip unpacked.
DOWNLOAD=$WORK/download
mkdir "$DOWNLOAD"
cp "$TOOLS_ZIP" "$DRIVER_ZIP" "$DOWNLOAD/"
DRIVER_COPY=$DOWNLOAD/$(basename "$DRIVER_ZIP")
unzip -q "$TOOLS_ZIP" -d "$DOWNLOAD"
entries=$(unzip -Z1 "$TOOLS_ZIP" | grep -v '/$' | sort | tr '\n' ' ')
echo "entries: $entries"
expected=""
for name in README.txt linux-i386/kvhost linux-x86_64/kvhost linux-x86_64/kvterm \
  windows-x64/kvdoctor.exe windows-x64/kvhost.exe windows-x64/kvterm.exe \
  windows-x86/kvdoctor.exe windows-x86/kvhost.exe; do
  expected+="$TOP/$name "
done
[ "$entries" = "$expected" ] ||
  problem "the tools' archive must hold exactly README.txt and the eight programs in their folders, all in $TOP/"
outside=$(unzip -Z1 "$TOOLS_ZIP" | grep -v "^$TOP/" || true)
[ -z "$outside" ] || problem "the tools' archive has entries outside $TOP/: $outside"
# The programs as an integrator finds them after unpacking and cd.
ln -s "$DOWNLOAD/$TOP" "$WORK/tools"

# check_linux FOLDER/PROGRAM MACHINE LOADER
check_linux() {
  local name=$1 machine_wanted=$2 loader=$3 file machine versions highest needed
  file="$WORK/tools/$name"
  [ -f "$file" ] || return 0
  machine=$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')
  versions=$(readelf -V -W "$file" | sed -n 's/.*Name: \([A-Za-z_]*_[0-9][0-9.]*\).*/\1/p' | sort -u)
  highest=$(grep '^GLIBC_' <<<"$versions" | sed 's/^GLIBC_//' | sort -V | tail -n 1)
  needed=$(readelf -d -W "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  echo "$name: $machine, highest GLIBC_ version ${highest:-none}, NEEDED: $needed"
  [ "$machine" = "$machine_wanted" ] || problem "$name is not for $machine_wanted"
  [ -n "$highest" ] || problem "$name needs no GLIBC_ version at all"
  if [ -n "$highest" ] && [ "$(printf '%s\n%s\n' "$highest" "$GLIBC_FLOOR" | sort -V | tail -n 1)" != "$GLIBC_FLOOR" ]; then
    problem "$name needs GLIBC_$highest, newer than GLIBC_$GLIBC_FLOOR"
  fi
  for version in $(grep -E '^(GLIBCXX|CXXABI|GCC)_' <<<"$versions"); do
    problem "$name needs $version from a system C++ runtime or libgcc_s"
  done
  for object in $needed; do
    [[ " ${C_LIBRARY_OBJECTS[*]} $loader " == *" $object "* ]] || problem "$name needs $object"
  done
}
check_linux linux-x86_64/kvhost "Advanced Micro Devices X86-64" ld-linux-x86-64.so.2
check_linux linux-x86_64/kvterm "Advanced Micro Devices X86-64" ld-linux-x86-64.so.2
check_linux linux-i386/kvhost "Intel 80386" ld-linux.so.2

# check_exe FILE MAGIC MACHINE OBJDUMP [MORE_IMPORTS]
check_exe() {
  local file=$1 magic=$2 machine=$3 objdump=$4 allowed=" ${WINDOWS_IMPORTS[*]} ${5:-} "
  local headers found imports characteristics name
  [ -f "$file" ] || return 0
  headers=$("$objdump" -p "$file")
  found=$(sed -n 's/^Magic[[:space:]]*[0-9a-f]*[[:space:]]*(\(.*\))$/\1/p' <<<"$headers")
  file_machine=$(od -An -tx2 -j "$(($(od -An -tu4 -j 60 -N 4 "$file") + 4))" -N 2 "$file" | tr -d ' ')
  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | sort -u | tr '\n' ' ')
  characteristics=$(sed -n 's/^DllCharacteristics[[:space:]]*//p' <<<"$headers")
  echo "${file#"$WORK/tools/"}: $found, machine $file_machine, imports: $imports DLL characteristics $characteristics"
  [ "$found" = "$magic" ] && [ "$file_machine" = "$machine" ] || problem "${file#"$WORK/tools/"} is not a $magic image for machine $machine"
  for name in $imports; do
    # Windows matches DLL names whatever their case (the x86 import
    # libraries name some in capitals: COMCTL32.DLL).
    [[ "${allowed,,}" == *" ${name,,} "* ]] || problem "${file#"$WORK/tools/"} imports $name"
  done
  (( (0x${characteristics:-0} & 0x140) == 0x140 )) ||
    problem "${file#"$WORK/tools/"} is not marked DYNAMIC_BASE and NX_COMPAT"
  python3 "$ROOT/tests/windows/check_version.py" "$file" "$VERSION" "$PRODUCT" >"$WORK/version" ||
    problem "${file#"$WORK/tools/"}: $(grep '^problem' "$WORK/version" | sed 's/^problem: //' | paste -sd ';' -)"
  echo "${file#"$WORK/tools/"}: $(grep -E '^(file version|FileDescription):' "$WORK/version" | paste -sd ';' -)"
}
check_exe "$WORK/tools/windows-x64/kvhost.exe" PE32+ 8664 x86_64-w64-mingw32-objdump
check_exe "$WORK/tools/windows-x64/kvterm.exe" PE32+ 8664 x86_64-w64-mingw32-objdump
check_exe "$WORK/tools/windows-x86/kvhost.exe" PE32 014c i686-w64-mingw32-objdump

# check_window_exe FILE MAGIC MACHINE OBJDUMP: a program with a window, which
# the system starts without a console (subsystem 2, Windows GUI).
check_window_exe() {
  local file=$1 subsystem
  [ -f "$file" ] || return 0
  check_exe "$@" "${GUI_IMPORTS[*]}"
  subsystem=$("$4" -p "$file" | sed -n 's/^Subsystem[[:space:]]*\([0-9a-f]*\).*/\1/p')
  echo "${file#"$WORK/tools/"}: subsystem $subsystem"
  [ "$subsystem" = 00000002 ] ||
    problem "${file#"$WORK/tools/"} is not a Windows GUI program (subsystem ${subsystem:-unknown})"
}
check_window_exe "$WORK/tools/windows-x64/kvdoctor.exe" PE32+ 8664 x86_64-w64-mingw32-objdump
check_window_exe "$WORK/tools/windows-x86/kvdoctor.exe" PE32 014c i686-w64-mingw32-objdump

# guide_block: the lines of the fenced block after GUIDE_MARK.
guide_block() {
  awk -v mark="$GUIDE_MARK" '
    $0 == mark { found = 1; next }
    found == 1 && /^```sh$/ { found = 2; next }
    found == 2 && /^```$/ { exit }
    found == 2 { print }' "$GUIDE"
}

# start_kvterm ADDRESS RUNNER... : returns once it listens.
start_kvterm() {
  local address=$1
  shift
  if ! start_listening 60 /dev/null "$@" --listen "$address" --data-dir "$WORK/data-$address"; then
    problem "kvterm on $address did not start: ${LISTENING_LINE:-no output}"
    return 1
  fi
}

# doctor NAME VERDICT COMMAND...: COMMAND runs doctor, in DOWNLOAD's tools'
# folders or the guide's block; every check must pass, the report ending in
# VERDICT, and on Linux doctor's temporary folder must be gone after it.
# (Under wine the system's temporary folder is the prefix's own, where wine
# keeps files of its own too.)
doctor() {
  local name=$1 verdict=$2 status=0 tmp=$WORK/tmp
  shift 2
  rm -rf -- "${tmp:?}"
  mkdir "$tmp"
  TMPDIR=$tmp "$@" >"$WORK/report" 2>&1 || status=$?
  sed 's/^/    /' "$WORK/report"
  # kvhost.exe ends its lines with CR LF.
  [ "$status" -eq 0 ] && [ "$(tail -n 1 "$WORK/report" | tr -d '\r')" = "$verdict" ] ||
    problem "doctor through $name did not pass (exit status $status)"
  [[ "$name" == *.exe ]] || [ -z "$(ls -A "$tmp")" ] ||
    problem "doctor through $name left $(ls -A "$tmp") in its temporary folder"
}

if [ -x "$WORK/tools/linux-x86_64/kvhost" ]; then
  block=$(guide_block)
  if [ -z "$block" ]; then
    problem "$GUIDE has no sh block after the line $GUIDE_MARK"
  elif [[ "$block" != *"$GUIDE_ADDRESS"* ]] || [[ "$block" != *"unzip $(basename "$TOOLS_ZIP")"* ]]; then
    problem "the guide's block after $GUIDE_MARK does not unzip $(basename "$TOOLS_ZIP") and check $GUIDE_ADDRESS"
  elif start_kvterm "$PREFIX.5" "$WORK/tools/linux-x86_64/kvterm"; then
    mkdir "$WORK/guide"
    cp "$TOOLS_ZIP" "$DRIVER_ZIP" "$WORK/guide/"
    say "The guide's block, in a folder holding only $(basename "$TOOLS_ZIP") and $(basename "$DRIVER_ZIP"), against linux-x86_64/kvterm on $PREFIX.5 (LANG=ru_RU.UTF-8):"
    sed 's/^/    /' <<<"${block//$GUIDE_ADDRESS/$PREFIX.5}"
    doctor "the guide's block" "Все проверки пройдены." \
      env -u LC_ALL -u LC_MESSAGES LANG=ru_RU.UTF-8 bash -e -c "cd \"\$1\"; ${block//$GUIDE_ADDRESS/$PREFIX.5}" \
      guide "$WORK/guide"
    here=$DOWNLOAD/$TOP/linux-x86_64
    say "The same in English, from $TOP/linux-x86_64"
    doctor linux-x86_64/kvhost "All checks passed." "$here/kvhost" --address "$PREFIX.5" --lang en doctor
    say "The same with --library naming the driver's zip"
    doctor "linux-x86_64/kvhost --library $(basename "$DRIVER_ZIP")" "All checks passed." \
      "$here/kvhost" --library "$DRIVER_COPY" --address "$PREFIX.5" --lang en doctor
  fi
fi
if [ -f "$DOWNLOAD/$TOP/windows-x64/kvhost.exe" ]; then
  here=$DOWNLOAD/$TOP/windows-x64
  say "doctor through windows-x64/kvhost.exe under wine, the driver's zip two folders up, against windows-x64/kvterm.exe on $PREFIX.6"
  start_kvterm "$PREFIX.6" "$ROOT/tests/windows/wine-run.sh" "$here/kvterm.exe" &&
    doctor windows-x64/kvhost.exe "All checks passed." \
      "$ROOT/tests/windows/wine-run.sh" "$here/kvhost.exe" --address "$PREFIX.6" --lang en doctor
fi
exit $((problems > 0))
