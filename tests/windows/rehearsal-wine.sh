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

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kv-wine-rehearsal.XXXXXX")
PIDS=()
finish() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf -- "${WORK:?}"
}
trap finish EXIT

winpath() { printf 'Z:%s' "${1//\//\\}"; }

write_sample_table "$WORK/table.xml" 3000
write_sample_document "$WORK/document.xml"
mkfifo "$WORK/kvterm.out"
"$RUNNER" "$KVTERM" --listen "$ADDRESS" --data-dir "$(winpath "$WORK/data")" \
  --document "$(winpath "$WORK/document.xml")" >"$WORK/kvterm.out" 2>&1 &
PIDS+=($!)
exec 3<"$WORK/kvterm.out"
if ! read -r -t 60 line <&3 || [[ "$line" != *listening* ]]; then
  echo "kvterm.exe on $ADDRESS did not start: ${line:-no output}" >&2
  exit 1
fi
echo "kvterm.exe: $line"
cat <&3 >"$WORK/kvterm.log" &
PIDS+=($!)
exec 3<&-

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
