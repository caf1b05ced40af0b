#!/usr/bin/env bash
# kvdoctor.exe as Windows' loader sees it, for both widths (the 32-bit wine
# here shows no window, so the x86 build is checked this way alone): the
# machine type, a GUI program (no console window, not even for an instant),
# imports only of system DLLs (those of the console tools, as
# check-tools-zip.sh allows them, and the GUI's own; no MinGW runtime DLL),
# address randomisation and no-execute data, and its manifest asking for the
# system's visual styles and per-monitor DPI.
#
#   tests/windows/check-kvdoctor.sh KVDOCTOR x86_64|i686
# Prints what it found and one "problem: ..." line per departure; exit status 1 then.
set -euo pipefail
EXE=$1 ARCH=$2
case "$ARCH" in
  x86_64) objdump=x86_64-w64-mingw32-objdump machine='8664' magic='PE32+' ;;
  i686) objdump=i686-w64-mingw32-objdump machine='014c' magic='PE32' ;;
  *) echo "unknown architecture $ARCH" >&2; exit 2 ;;
esac
ALLOWED_IMPORTS=(ADVAPI32.dll KERNEL32.dll msvcrt.dll WS2_32.dll
  COMCTL32.dll comdlg32.dll GDI32.dll ole32.dll SHELL32.dll USER32.dll VERSION.dll)
problems=0
problem() { echo "problem: $*"; problems=$((problems + 1)); }

headers=$("$objdump" -p "$EXE")
found=$(sed -n 's/^Magic[[:space:]]*[0-9a-f]*[[:space:]]*(\(.*\))$/\1/p' <<<"$headers")
file_machine=$(od -An -tx2 -j "$(($(od -An -tu4 -j 60 -N 4 "$EXE") + 4))" -N 2 "$EXE" | tr -d ' ')
echo "format: $found, machine $file_machine"
[ "$found" = "$magic" ] && [ "$file_machine" = "$machine" ] ||
  problem "not a $magic image for machine $machine"

subsystem=$(sed -n 's/^Subsystem[[:space:]]*\([0-9a-f]*\).*/\1/p' <<<"$headers")
echo "subsystem: $subsystem"
[ "$subsystem" = 00000002 ] || problem "not a Windows GUI program: the system would give it a console"

imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | sort -u | tr '\n' ' ')
echo "imports: $imports"
# Windows matches DLL names whatever their case; the x86 import libraries
# name some in capitals (COMCTL32.DLL).
allowed=" ${ALLOWED_IMPORTS[*]} "
for name in $imports; do
  [[ "${allowed,,}" == *" ${name,,} "* ]] || problem "imports $name"
done

characteristics=$(sed -n 's/^DllCharacteristics[[:space:]]*//p' <<<"$headers")
echo "DLL characteristics: $characteristics"
(( (0x${characteristics:-0} & 0x140) == 0x140 )) || problem "not marked DYNAMIC_BASE and NX_COMPAT"

# The manifest is a resource of plain text in the image.
for wanted in 'Microsoft.Windows.Common-Controls' 'PerMonitorV2' '<dpiAware' 'asInvoker'; do
  if grep -qaF -- "$wanted" "$EXE"; then
    echo "manifest: $wanted"
  else
    problem "its manifest lacks $wanted"
  fi
done

# The version resource: the build's one version, the product's name.
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
VERSION=$(sed -n 's/^set(KV_VERSION "\(.*\)")$/\1/p' "$ROOT/CMakeLists.txt")
PRODUCT=$(sed -n 's/^set(KV_PRODUCT_NAME "\(.*\)")$/\1/p' "$ROOT/CMakeLists.txt")
while IFS= read -r line; do
  case "$line" in
    problem:*) problem "${line#problem: }" ;;
    *) echo "version resource: $line" ;;
  esac
done < <(python3 "$ROOT/tests/windows/check_version.py" "$EXE" "$VERSION" "$PRODUCT" || true)
exit $((problems > 0))
