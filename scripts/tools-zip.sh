#!/usr/bin/env bash
# Packs the integrator's tools into their own archive, beside the driver's:
#
#   scripts/tools-zip.sh OUTPUT LINUX_BUILD LINUX32_BUILD WIN64_BUILD WIN32_BUILD
#
# OUTPUT gets one folder named after it (kv_exchange_tools_2.60.zip holds
# kv_exchange_tools_2.60/), so that it unpacks into a folder of its own, and
# in it windows-x64/ (kvhost.exe, kvdoctor.exe, kvterm.exe), windows-x86/
# (kvhost.exe, kvdoctor.exe),
# linux-x86_64/ (kvhost, kvterm), linux-i386/ (kvhost) and README.txt, each
# program stripped, taken from the build folders given (package.sh: the Linux
# ones built in the Debian 11 userland, the Windows ones with MinGW-w64). The
# archive appears under its name only once it is whole.
set -euo pipefail
source "$(dirname "$0")/common.sh"
if [ $# -ne 5 ]; then
  echo "usage: $0 OUTPUT LINUX_BUILD LINUX32_BUILD WIN64_BUILD WIN32_BUILD" >&2
  exit 2
fi
OUTPUT=$1 LINUX=$2 LINUX32=$3 WIN64=$4 WIN32=$5
VERSION=$(sed -n 's/^set(KV_VERSION "\(.*\)")$/\1/p' "$ROOT/CMakeLists.txt")
TOP=$(basename "$OUTPUT" .zip)

stage=$(mktemp -d "${TMPDIR:-/tmp}/kv-tools.XXXXXX")
incoming=$(mktemp "$(dirname "$OUTPUT")/.incoming-XXXXXX")
trap 'rm -rf -- "${stage:?}"; rm -f -- "${incoming:?}" "${incoming:?}.zip"' EXIT
mkdir -p "$stage/$TOP/windows-x64" "$stage/$TOP/windows-x86" "$stage/$TOP/linux-x86_64" \
  "$stage/$TOP/linux-i386"
# put FOLDER STRIP FILE...
put() {
  local folder=$1 strip=$2 file
  shift 2
  for file in "$@"; do
    if [ ! -f "$file" ]; then
      echo "$0: $file is missing" >&2
      exit 1
    fi
    "$strip" -o "$stage/$TOP/$folder/$(basename "$file")" "$file"
  done
}
put windows-x64 x86_64-w64-mingw32-strip "$WIN64/kvhost.exe" "$WIN64/kvdoctor.exe" "$WIN64/kvterm.exe"
put windows-x86 i686-w64-mingw32-strip "$WIN32/kvhost.exe" "$WIN32/kvdoctor.exe"
put linux-x86_64 strip "$LINUX/kvhost" "$LINUX/kvterm"
put linux-i386 strip "$LINUX32/kvhost"
chmod 755 "$stage/$TOP"/linux-x86_64/* "$stage/$TOP"/linux-i386/*
# CR LF: the README is read on Windows too, in Notepad.
sed "s/@KV_VERSION@/$VERSION/g; s/\$/\r/" "$ROOT/tools/package/TOOLS-README.txt.in" >"$stage/$TOP/README.txt"
(cd "$stage" && zip -q -X -r "$incoming.zip" "$TOP")
mv "$incoming.zip" "$incoming"
chmod 644 "$incoming"
mv "$incoming" "$OUTPUT"
unzip -l "$OUTPUT"
