#!/usr/bin/env bash
# One whole session through a given build of the library: the main job
# (run.sh) runs it on this machine, check-release.sh also inside the older
# userland (so it uses nothing but bash and coreutils):
#
#   scripts/session.sh KVHOST KVTERM LIBRARY ADDRESS WORK [PACKET_SIZE]
#
# WORK holds table.xml and document.xml. kvterm serves document.xml on
# ADDRESS:9004 with its data in WORK/data and its output in WORK/kvterm.log;
# kvhost uploads table.xml in packets of PACKET_SIZE characters (default 20000)
# and downloads into WORK/downloaded.xml. Exit status 0 only when both
# programs ended well, the terminal keeps the table byte for byte and the
# download is exactly the terminal's document.
set -euo pipefail

if [ $# -ne 5 ] && [ $# -ne 6 ]; then
  echo "usage: $0 KVHOST KVTERM LIBRARY ADDRESS WORK [PACKET_SIZE]" >&2
  exit 2
fi
KVHOST=$1 KVTERM=$2 LIBRARY=$3 ADDRESS=$4 WORK=$5 PACKET_SIZE=${6:-20000}
# WORK is emptied of an earlier session's results below: an empty or wrong
# argument must not turn that into a removal elsewhere (/data for "").
if [ -z "$WORK" ] || [ ! -f "$WORK/table.xml" ] || [ ! -f "$WORK/document.xml" ]; then
  echo "$0: WORK must be a folder holding table.xml and document.xml (got '$WORK')" >&2
  exit 2
fi

echo "glibc $(getconf GNU_LIBC_VERSION | cut -d ' ' -f 2), library $LIBRARY, kvterm on $ADDRESS:9004"
rm -rf -- "${WORK:?}/data" "${WORK:?}/downloaded.xml" "${WORK:?}/kvterm.fifo"

KVTERM_PID=
READER_PID=
stop_kvterm() {
  if [ -n "$KVTERM_PID" ] && kill -0 "$KVTERM_PID" 2>/dev/null; then
    kill -TERM "$KVTERM_PID" 2>/dev/null || true
    wait "$KVTERM_PID" 2>/dev/null || true
  fi
  if [ -n "$READER_PID" ]; then wait "$READER_PID" 2>/dev/null || true; fi
}
trap stop_kvterm EXIT

# kvterm's output comes through a FIFO, so that the session starts right after
# its first line ("listening") instead of after a guessed pause.
mkfifo "$WORK/kvterm.fifo"
"$KVTERM" --listen "$ADDRESS" --data-dir "$WORK/data" --document "$WORK/document.xml" \
  >"$WORK/kvterm.fifo" 2>&1 &
KVTERM_PID=$!
exec 3<"$WORK/kvterm.fifo"
if ! read -r -t 30 first_line <&3 || [[ "$first_line" != *listening* ]]; then
  echo "kvterm did not start: ${first_line:-no output}" >&2
  exit 1
fi
cat <&3 >"$WORK/kvterm.log" &
READER_PID=$!
exec 3<&-

session_status=0
"$KVHOST" --library "$LIBRARY" --address "$ADDRESS" session "$WORK/table.xml" \
  --packet-size "$PACKET_SIZE" -o "$WORK/downloaded.xml" || session_status=$?

kill -TERM "$KVTERM_PID"
kvterm_status=0
wait "$KVTERM_PID" || kvterm_status=$?
KVTERM_PID=
wait "$READER_PID" || true
READER_PID=

ok=true
if [ "$session_status" -ne 0 ]; then
  echo "kvhost ended with status $session_status" >&2
  ok=false
fi
if [ "$kvterm_status" -ne 0 ]; then
  echo "kvterm ended with status $kvterm_status" >&2
  ok=false
fi
received="$WORK/data/received/table-0001.xml"
if [ -f "$received" ] && cmp "$WORK/table.xml" "$received"; then
  echo "upload: the terminal keeps the table byte for byte ($(wc -c <"$received") bytes)"
else
  echo "upload: the terminal does not hold the table as sent" >&2
  ok=false
fi
if [ -f "$WORK/downloaded.xml" ] && cmp "$WORK/document.xml" "$WORK/downloaded.xml"; then
  echo "download: exactly the terminal's document ($(wc -c <"$WORK/downloaded.xml") bytes)"
else
  echo "download: differs from the terminal's document" >&2
  ok=false
fi
if ! $ok; then
  echo "what kvterm saw:" >&2
  cat "$WORK/kvterm.log" >&2
  exit 1
fi
