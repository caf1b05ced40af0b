#!/usr/bin/env bash
# A whole session through a Windows build of the component, driven by our
# Microsoft-layout host under wine against kvterm on this machine:
#
#   tests/windows/host-session.sh RUNNER HOST DLL KVTERM ADDRESS_PREFIX
#
# RUNNER runs a Windows program (tests/windows/wine-run.sh); HOST is
# msvc_host.exe, DLL the component, KVTERM a kvterm built for this machine.
# ADDRESS_PREFIX.1 serves the document, ADDRESS_PREFIX.3 answers downloads
# with the terminal error 1, nothing listens on ADDRESS_PREFIX.2. Exit status
# 0 when the host's checks held, kvterm keeps the uploaded table byte for byte
# and both downloads are exactly its document.
set -euo pipefail
if [ $# -ne 5 ]; then
  echo "usage: $0 RUNNER HOST DLL KVTERM ADDRESS_PREFIX" >&2
  exit 2
fi
RUNNER=$1 HOST=$2 DLL=$3 KVTERM=$4 PREFIX=$5
SCRIPTS=$(cd "$(dirname "$0")/../../scripts" && pwd)
# shellcheck source=../../scripts/common.sh
source "$SCRIPTS/common.sh"

work_folder kv-wine-session

# start_kvterm ADDRESS FOLDER [OPTIONS...]: returns once it listens.
start_kvterm() {
  local address=$1 folder=$2
  shift 2
  mkdir -p "$folder"
  start_listening 30 "$folder/kvterm.log" "$KVTERM" --listen "$address" --data-dir "$folder/data" "$@" ||
    exit 1
}

write_sample_table "$WORK/table.xml" 3000
write_sample_document "$WORK/document.xml"
start_kvterm "$PREFIX.1" "$WORK/terminal" --document "$WORK/document.xml"
start_kvterm "$PREFIX.3" "$WORK/failing" --fail 0x80=1

status=0
"$RUNNER" "$HOST" "$(winpath "$DLL")" "$PREFIX.1" "$PREFIX.2" "$PREFIX.3" \
  "$(winpath "$WORK/table.xml")" "$(winpath "$WORK/download.xml")" \
  "$(winpath "$WORK/download-ex.xml")" || status=$?
if [ "$status" -ne 0 ]; then
  echo "the host's checks failed (exit status $status)" >&2
fi
if cmp "$WORK/table.xml" "$WORK/terminal/data/received/table-0001.xml"; then
  echo "upload: the terminal keeps the table byte for byte ($(wc -c <"$WORK/table.xml") bytes)"
else
  echo "upload: the terminal does not hold the table as sent" >&2
  status=1
fi
for file in download.xml download-ex.xml; do
  if cmp "$WORK/document.xml" "$WORK/$file"; then
    echo "$file: exactly the terminal's document"
  else
    echo "$file: differs from the terminal's document" >&2
    status=1
  fi
done
exit "$status"
