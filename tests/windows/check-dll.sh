#!/usr/bin/env bash
# What a Windows build of the component is, as Windows' loader sees it: the
# machine type, exactly the three exports with undecorated names, and imports
# only from DLLs that every Windows since 7 has (no MinGW runtime DLL).
#
#   tests/windows/check-dll.sh DLL x86_64|i686
# Prints what it found and one "problem: ..." line per departure; exit status 1 then.
set -euo pipefail
DLL=$1 ARCH=$2
case "$ARCH" in
  x86_64) objdump=x86_64-w64-mingw32-objdump machine='8664' magic='PE32+' ;;
  i686) objdump=i686-w64-mingw32-objdump machine='014c' magic='PE32' ;;
  *) echo "unknown architecture $ARCH" >&2; exit 2 ;;
esac
# ADVAPI32 seeds the stack protector's guard (libssp asks it for random bytes).
ALLOWED_IMPORTS=(ADVAPI32.dll KERNEL32.dll msvcrt.dll WS2_32.dll)
problems=0
problem() { echo "problem: $*"; problems=$((problems + 1)); }

headers=$("$objdump" -f -p "$DLL")
found_machine=$(sed -n 's/^architecture: .*//; s/^start address.*//; s/^Magic[[:space:]]*[0-9a-f]*[[:space:]]*(\(.*\))$/\1/p' <<<"$headers")
echo "format: $found_machine"
[ "$found_machine" = "$magic" ] || problem "not a $magic image"
file_machine=$(sed -n 's/^FileHeader.*//; s/^Machine[[:space:]]*\([0-9a-f]*\).*/\1/p' <<<"$headers" | head -n 1)
if [ -z "$file_machine" ]; then
  file_machine=$(od -An -tx2 -j "$(($(od -An -tu4 -j 60 -N 4 "$DLL") + 4))" -N 2 "$DLL" | tr -d ' ')
fi
echo "machine: $file_machine"
[ "$file_machine" = "$machine" ] || problem "machine type $file_machine, not $machine"

imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | sort -u | tr '\n' ' ')
echo "imports: $imports"
for name in $imports; do
  [[ " ${ALLOWED_IMPORTS[*]} " == *" $name "* ]] || problem "imports $name"
done

exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort | tr '\n' ' ')
echo "exports: $exports"
[ "$exports" = "DestroyObject GetClassNames GetClassObject " ] ||
  problem "the exports must be exactly GetClassNames, GetClassObject and DestroyObject, undecorated"

characteristics=$(sed -n 's/^DllCharacteristics[[:space:]]*//p' <<<"$headers")
echo "DLL characteristics: $characteristics"
# Address space layout randomisation and data execution prevention.
(( (0x$characteristics & 0x140) == 0x140 )) || problem "not marked DYNAMIC_BASE and NX_COMPAT"
if [ "$ARCH" = x86_64 ]; then
  (( (0x$characteristics & 0x20) == 0x20 )) || problem "not marked HIGH_ENTROPY_VA"
fi

# The stack protector's handler is linked in (libssp, statically): its
# message is there even in a stripped DLL.
if grep -qa 'stack smashing detected' "$DLL"; then
  echo "stack protector: yes"
else
  problem "no stack protector (compile and link with -fstack-protector-strong)"
fi

# A host built by Microsoft's compiler guarantees the x86 stack only 4-byte
# alignment, which instructions on vector registers may need more of. The
# exception tables lie in .text too: only a DLL with its symbols tells them
# from code (the release check reads the build's copy of the packed DLL).
if [ "$ARCH" = i686 ]; then
  listing=$("$objdump" -d "$DLL")
  if grep -q '^[0-9a-f]* <\.gcc_except_table' <<<"$listing"; then
    vector=$(awk '/^[0-9a-f]+ <.*>:$/ { data = ($2 ~ /^<\./) }
      !data && /%(x|y)mm[0-9]|%mm[0-7]/ { n++ } END { print n + 0 }' <<<"$listing")
    echo "instructions on vector registers: $vector"
    [ "$vector" -eq 0 ] || problem "$vector instructions use vector registers"
  else
    echo "instructions on vector registers: not read (no symbols to tell code from data)"
  fi
fi

# The version resource, which Windows shows in the file's properties: the
# build's one version and the product's name.
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
VERSION=$(sed -n 's/^set(KV_VERSION "\(.*\)")$/\1/p' "$ROOT/CMakeLists.txt")
PRODUCT=$(sed -n 's/^set(KV_PRODUCT_NAME "\(.*\)")$/\1/p' "$ROOT/CMakeLists.txt")
while IFS= read -r line; do
  case "$line" in
    problem:*) problem "${line#problem: }" ;;
    *) echo "version resource: $line" ;;
  esac
done < <(python3 "$ROOT/tests/windows/check_version.py" "$DLL" "$VERSION" "$PRODUCT" || true)
exit $((problems > 0))
