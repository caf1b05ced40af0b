#!/usr/bin/env bash
# The integrator's rehearsal on one Windows workstation, under wine: kvterm.exe
# listens on ADDRESS as the handheld's application, and kvhost.exe runs a
# whole session through the DLL beside it against it:
#
#   tests/windows/rehearsal-wine.sh RUNNER KVHOST KVTERM ADDRESS
#
# RUNNER runs a Windows program (tests/windows/wine-run.sh). Exit status 0
# when the session passed, kvterm.exe keeps the uploaded table byte for byte
# in its folder and the download is exactly its document.
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 RUNNER KVHOST KVTERM ADDRESS" >&2
  exit 2
fi
RUNNER=$1 KVHOST=$2 KVTERM=$3 ADDRESS=$4
SCRIPTS=$(cd "$(dirname "$0")/../../scripts" && pwd)
# shellcheck source=../../scripts/common.sh
source "$SCRIPTS/common.sh"

work_folder kv-wine-rehearsal

write_sample_table "$WORK/table.xml" 3000
write_sample_document "$WORK/document.xml"
start_listening 60 "$WORK/kvterm.log" "$RUNNER" "$KVTERM" --listen "$ADDRESS" \
  --data-dir "$(winpath "$WORK/data")" --document "$(winpath "$WORK/document.xml")" || exit 1
echo "kvterm.exe: $LISTENING_LINE"

status=0
"$RUNNER" "$KVHOST" --address "$ADDRESS" session "$(winpath "$WORK/table.xml")" \
  -o "$(winpath "$WORK/downloaded.xml")" --packet-size 20000 --quiet || status=$?
if [ "$status" -ne 0 ]; then echo "kvhost.exe session failed (exit status $status)" >&2; fi
# The session ends with ClearTable: the history keeps the table.
if cmp "$WORK/table.xml" "$WORK/data/received/table-0001.xml"; then
  echo "upload: kvterm.exe keeps the table byte for byte ($(wc -c <"$WORK/table.xml") bytes)"
else
  echo "upload: kvterm.exe does not hold the table as sent" >&2
  status=1
fi
if cmp "$WORK/document.xml" "$WORK/downloaded.xml"; then
  echo "download: exactly kvterm.exe's document"
else
  echo "download: differs from kvterm.exe's document" >&2
  status=1
fi
exit "$status"
