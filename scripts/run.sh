#!/usr/bin/env bash
# The main job: build everything, start the terminal simulator on a loopback
# address and run a full driver session against it through the real library,
# then check that the uploaded table arrived byte for byte.
#
#   scripts/run.sh [RECORDS] [PACKET_SIZE]     (defaults: 4000 records, 20000 characters)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)
BUILD="${KV_BUILD_DIR:-$ROOT/build}"  # another folder for a second checkout or a side build
ADDRESS=127.0.0.9
RECORDS=${1:-4000}
PACKET_SIZE=${2:-20000}

say() { printf '\n==> %s\n' "$*"; }

# --- Tools -------------------------------------------------------------------
packages=(cmake g++ make libgtest-dev zip)
missing=()
for package in "${packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
    say "Installing missing Debian packages: ${missing[*]}"
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
else
    say "Build tools present: ${packages[*]}"
fi

# --- Build -------------------------------------------------------------------
generator=()
if [ ! -f "$BUILD/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
say "Configuring in $BUILD (RelWithDebInfo)"
cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
say "Building everything (this takes a few minutes the first time)"
cmake --build "$BUILD" -j "$(nproc)"
say "Packing the driver built here (a -devbuild archive in $BUILD/tools/package/; scripts/package.sh makes the release)"
cmake --build "$BUILD" --target package_zip

# --- Terminal simulator ------------------------------------------------------
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kv-run.XXXXXX")
KVTERM_PID=
READER_PID=
cleanup() {
    if [ -n "$KVTERM_PID" ] && kill -0 "$KVTERM_PID" 2>/dev/null; then
        kill -TERM "$KVTERM_PID" 2>/dev/null || true
        wait "$KVTERM_PID" 2>/dev/null || true
    fi
    if [ -n "$READER_PID" ]; then wait "$READER_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

say "Writing a table of $RECORDS records and a document for the terminal to hand back"
TABLE="$WORK/table.xml"
DOCUMENT="$WORK/document.xml"
LC_ALL=C awk -v n="$RECORDS" 'BEGIN {
    print "<Table>"
    for (i = 1; i <= n; i++)
        printf "<Record BarCode=\"46%011d\" Quantity=\"%d\" Name=\"Товар №%d «Склад-%d»\"/>\n", i, i % 12 + 1, i, i % 5
    print "</Table>"
}' >"$TABLE"
LC_ALL=C awk 'BEGIN {
    printf "<Table>"
    printf "<Record BarCode=\"4600000000011\" Quantity=\"3\" Name=\"Молоко 3,2%%\"/>"
    printf "<Record BarCode=\"4600000000028\" Quantity=\"1\" Name=\"Хлеб ржаной\"/>"
    printf "<Record BarCode=\"2000000000015\" Quantity=\"2.5\" Name=\"Яблоки\"/>"
    printf "</Table>"
}' >"$DOCUMENT"
echo "table: $(wc -c <"$TABLE") bytes; document: $(wc -c <"$DOCUMENT") bytes"

say "Starting kvterm on $ADDRESS port 9004 (data in $WORK/data)"
# kvterm's output comes through a FIFO, so that the script can block on its
# first line ("listening") instead of guessing how long start-up takes.
mkfifo "$WORK/kvterm.fifo"
"$BUILD/kvterm" --listen "$ADDRESS" --data-dir "$WORK/data" --document "$DOCUMENT" \
    >"$WORK/kvterm.fifo" 2>&1 &
KVTERM_PID=$!
exec 3<"$WORK/kvterm.fifo"
if ! read -r -t 30 first_line <&3 || [[ "$first_line" != *listening* ]]; then
    echo "kvterm did not start: ${first_line:-no output}" >&2
    exit 1
fi
echo "$first_line (pid $KVTERM_PID)"
cat <&3 >"$WORK/kvterm.log" &
READER_PID=$!
exec 3<&-

# --- Session -----------------------------------------------------------------
DAY_LOG="/tmp/1C_log_$(date +%F).log"
log_size_before=$(stat -c %s "$DAY_LOG" 2>/dev/null || echo 0)

say "kvhost session: describe, open, test, upload ($PACKET_SIZE characters per packet), download, clear, close"
session_status=0
"$BUILD/kvhost" --library "$BUILD/libkv_exchange_64.so" --address "$ADDRESS" \
    session "$TABLE" --packet-size "$PACKET_SIZE" -o "$WORK/downloaded.xml" || session_status=$?
echo "kvhost exit status: $session_status"

say "Day-log lines written during the session ($DAY_LOG)"
echo "(every program on this machine that loads the driver writes to this file)"
if [ -f "$DAY_LOG" ]; then
    tail -c +"$((log_size_before + 1))" "$DAY_LOG"
else
    echo "no day log found"
fi

say "Stopping kvterm (pid $KVTERM_PID)"
kill -TERM "$KVTERM_PID"
kvterm_status=0
wait "$KVTERM_PID" || kvterm_status=$?
KVTERM_PID=
wait "$READER_PID" || true
READER_PID=
echo "kvterm exit status: $kvterm_status"

say "What kvterm saw"
cat "$WORK/kvterm.log"

# --- Checks ------------------------------------------------------------------
say "Checking the transfers byte for byte"
ok=true
received="$WORK/data/received/table-0001.xml"
if [ -f "$received" ] && cmp "$TABLE" "$received"; then
    echo "upload: the terminal holds the table exactly as sent ($(wc -c <"$received") bytes)"
else
    echo "upload: the table on the terminal differs from the one sent" >&2
    ok=false
fi
if [ -f "$WORK/downloaded.xml" ] && cmp "$DOCUMENT" "$WORK/downloaded.xml"; then
    echo "download: the document arrived exactly as the terminal sent it"
else
    echo "download: the downloaded document differs from the terminal's" >&2
    ok=false
fi
[ "$session_status" -eq 0 ] || ok=false
[ "$kvterm_status" -eq 0 ] || ok=false

if $ok; then
    say "Done: the session succeeded; this build's package is in $BUILD/tools/package/"
else
    say "FAILED (kvhost $session_status, kvterm $kvterm_status)"
    exit 1
fi
