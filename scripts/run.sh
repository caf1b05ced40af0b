#!/usr/bin/env bash
# The main job: build everything, start the terminal simulator on a loopback
# address and run a full driver session against it through the real library,
# then check that the uploaded table arrived byte for byte.
#
#   scripts/run.sh [RECORDS] [PACKET_SIZE]     (defaults: 4000 records, 20000 characters)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$ROOT/scripts/day-log-name.sh"

BUILD="${KV_BUILD_DIR:-$ROOT/build}"  # another folder for a second checkout or a side build
ADDRESS=127.0.0.9
RECORDS=${1:-4000}
PACKET_SIZE=${2:-20000}

# --- Build -------------------------------------------------------------------
ensure_packages cmake g++ make libgtest-dev zip
generator=()
if [ ! -f "$BUILD/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
say "Configuring in $BUILD (RelWithDebInfo)"
cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
say "Building everything (this takes a few minutes the first time)"
cmake --build "$BUILD" -j "$JOBS"
say "Packing the driver built here (a -devbuild archive in $BUILD/tools/package/; scripts/package.sh makes the release)"
cmake --build "$BUILD" --target package_zip

# --- Session -----------------------------------------------------------------
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kv-run.XXXXXX")
trap 'rm -rf -- "${WORK:?}"' EXIT

say "Writing a table of $RECORDS records and a document for the terminal to hand back"
write_sample_table "$WORK/table.xml" "$RECORDS"
write_sample_document "$WORK/document.xml"
echo "table: $(wc -c <"$WORK/table.xml") bytes; document: $(wc -c <"$WORK/document.xml") bytes"

DAY_LOG="/tmp/$(day_log_name)"
log_size_before=$(stat -c %s "$DAY_LOG" 2>/dev/null || echo 0)

say "kvhost session against kvterm on $ADDRESS port 9004: describe, open, test, upload ($PACKET_SIZE characters per packet), download, clear, close"
status=0
bash "$ROOT/scripts/session.sh" "$BUILD/kvhost" "$BUILD/kvterm" "$BUILD/libkv_exchange_64.so" \
    "$ADDRESS" "$WORK" "$PACKET_SIZE" || status=$?

say "Day-log lines written during the session ($DAY_LOG)"
echo "(every program on this machine that loads the driver writes to this file)"
if [ -f "$DAY_LOG" ]; then
    tail -c +"$((log_size_before + 1))" "$DAY_LOG"
else
    echo "no day log found"
fi

say "What kvterm saw"
cat "$WORK/kvterm.log" 2>/dev/null || echo "no output from kvterm"

if [ "$status" -eq 0 ]; then
    say "Done: the session succeeded; this build's package is in $BUILD/tools/package/"
else
    say "FAILED: see the lines above"
    exit 1
fi
