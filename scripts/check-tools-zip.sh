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
#   - doctor once through each system's tool against that system's kvterm
#     from the archive: Linux here, with LIBRARY (ADDRESS_PREFIX.5), in
#     English and, for a user whose locale is Russian, in Russian; Windows x64
#     under wine, kvhost.exe beside DLL (ADDRESS_PREFIX.6). Every check must
#     pass. (check-release.sh runs the i386 kvhost under qemu-i386-static.)
#
#   scripts/check-tools-zip.sh TOOLS_ZIP LIBRARY DLL ADDRESS_PREFIX
#
# Prints what it found and one "problem: ..." line per departure; exit status
# 1 then.
set -uo pipefail
source "$(dirname "$0")/common.sh"
if [ $# -ne 4 ]; then
  echo "usage: $0 TOOLS_ZIP LIBRARY DLL ADDRESS_PREFIX" >&2
  exit 2
fi
TOOLS_ZIP=$1 LIBRARY=$2 DLL=$3 PREFIX=$4
TOP=$(basename "$TOOLS_ZIP" .zip)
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
unzip -q "$TOOLS_ZIP" -d "$WORK/unpacked"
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
ln -s "$WORK/unpacked/$TOP" "$WORK/tools"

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

# start_kvterm ADDRESS RUNNER... : returns once it listens.
start_kvterm() {
  local address=$1
  shift
  if ! start_listening 60 /dev/null "$@" --listen "$address" --data-dir "$WORK/data-$address"; then
    problem "kvterm on $address did not start: ${LISTENING_LINE:-no output}"
    return 1
  fi
}

# doctor NAME ADDRESS VERDICT KVHOST...: all checks must pass, the report
# ending in VERDICT.
doctor() {
  local name=$1 address=$2 verdict=$3 status=0
  shift 3
  "$@" --address "$address" doctor >"$WORK/report" 2>&1 || status=$?
  sed 's/^/    /' "$WORK/report"
  # kvhost.exe ends its lines with CR LF.
  [ "$status" -eq 0 ] && [ "$(tail -n 1 "$WORK/report" | tr -d '\r')" = "$verdict" ] ||
    problem "doctor through $name did not pass (exit status $status)"
}

if [ -x "$WORK/tools/linux-x86_64/kvhost" ]; then
  say "doctor through linux-x86_64/kvhost with $LIBRARY against linux-x86_64/kvterm on $PREFIX.5"
  start_kvterm "$PREFIX.5" "$WORK/tools/linux-x86_64/kvterm" &&
    doctor linux-x86_64/kvhost "$PREFIX.5" "All checks passed." \
      "$WORK/tools/linux-x86_64/kvhost" --library "$LIBRARY" --lang en &&
    say "The same for a user whose locale is Russian (LANG=ru_RU.UTF-8)" &&
    doctor "linux-x86_64/kvhost in Russian" "$PREFIX.5" "Все проверки пройдены." \
      env -u LC_ALL -u LC_MESSAGES LANG=ru_RU.UTF-8 "$WORK/tools/linux-x86_64/kvhost" \
      --library "$LIBRARY"
fi
if [ -f "$WORK/tools/windows-x64/kvhost.exe" ]; then
  say "doctor through windows-x64/kvhost.exe under wine, beside $(basename "$DLL"), against windows-x64/kvterm.exe on $PREFIX.6"
  cp "$DLL" "$WORK/tools/windows-x64/"
  start_kvterm "$PREFIX.6" "$ROOT/tests/windows/wine-run.sh" "$WORK/tools/windows-x64/kvterm.exe" &&
    doctor windows-x64/kvhost.exe "$PREFIX.6" "All checks passed." \
      "$ROOT/tests/windows/wine-run.sh" "$WORK/tools/windows-x64/kvhost.exe" --lang en
fi
exit $((problems > 0))
