#!/usr/bin/env bash
# A terminal that vanishes mid-exchange, through a Windows build of the
# component under wine: the driver must notice within about a minute (30 s
# of silence, then keep-alive probes), neither before 45 s (keep-alive
# figures handed to Windows in seconds instead of milliseconds would end the
# exchange at once) nor after 65 s.
#
#   tests/windows/dead-peer-wine.sh RUNNER KVHOST ADDRESS
#
# RUNNER runs a Windows program (tests/windows/wine-run.sh); KVHOST is
# kvhost.exe with the DLL beside it. Runs itself in network and mount
# namespaces of its own (as in-netns-wine.sh does), where local delivery is
# moved behind a rule so that a blackhole rule can swallow the terminal's
# traffic. Exits 77 (skipped) where that cannot be done.
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  if ! unshare -n -m true 2>/dev/null; then
    echo "cannot create network and mount namespaces here; skipped"
    exit 77
  fi
  here=$(cd "$(dirname "$0")" && pwd)
  exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' dead-peer-wine \
    "$here/../../scripts/private-tmp.sh" "$here/dead-peer-wine.sh" --inside "$@"
fi
shift
RUNNER=$1 KVHOST=$2 ADDRESS=$3
# shellcheck source=../../scripts/cache-root.sh
source "$(dirname "$0")/../../scripts/cache-root.sh"
if ! { ip rule add prio 100 table local && ip rule del prio 0 table local; }; then
  echo "cannot change the routing rules here; skipped"
  exit 77
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kv-wine-dead-peer.XXXXXX")
PEER=
finish() {
  [ -z "$PEER" ] || { kill -TERM "$PEER" 2>/dev/null; wait "$PEER" 2>/dev/null; } || true
  WINEPREFIX=$KV_WINE64_PREFIX /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf -- "${WORK:?}"
}
trap finish EXIT

mkfifo "$WORK/peer.out"
python3 "$(dirname "$0")/vanishing-terminal.py" "$ADDRESS" >"$WORK/peer.out" 2>&1 &
PEER=$!
exec 3<"$WORK/peer.out"
if ! read -r -t 30 line <&3 || [ "$line" != listening ]; then
  echo "the terminal on $ADDRESS did not start: ${line:-no output}" >&2
  exit 1
fi

# wine's own start is not part of the time: its server is up before.
"$RUNNER" cmd /c exit 0 >/dev/null 2>&1 || true
started=$(date +%s)
status=0
"$RUNNER" "$KVHOST" --address "$ADDRESS" download -o NUL >"$WORK/report" 2>&1 || status=$?
elapsed=$(($(date +%s) - started))
read -r -t 1 line <&3 || line=
cat "$WORK/report"
echo "the terminal: ${line:-said nothing after listening}; the download ended after $elapsed s (status $status)"
failures=0
[ "$line" = vanished ] || { echo "FAILED: the terminal never took the request" >&2; failures=1; }
[ "$status" -eq 1 ] || { echo "FAILED: kvhost must report a failed driver call (status 1)" >&2; failures=1; }
grep -q "Сетевая ошибка" "$WORK/report" ||
  { echo "FAILED: the driver must report a network error" >&2; failures=1; }
if [ "$elapsed" -lt 45 ] || [ "$elapsed" -gt 65 ]; then
  echo "FAILED: a vanished terminal must be noticed after 45 to 65 s, not $elapsed s" >&2
  failures=1
fi
exit "$failures"
