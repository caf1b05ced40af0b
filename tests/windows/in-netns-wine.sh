#!/bin/sh
# Runs a Windows program under wine in a private network namespace with only
# loopback up, as tests/addin/in-netns.sh runs a Linux one:
#
#   tests/windows/in-netns-wine.sh RUNNER PROGRAM.exe [ARGUMENTS...]
#
# RUNNER runs a Windows program (tests/windows/wine-run.sh or wine32/run.sh). wine makes every
# socket in its server process, so the namespace counts only for a server
# started inside it: the program gets a /tmp of its own as well
# (scripts/private-tmp.sh), where wine finds no server of the prefix running
# and starts one, which ends with the program. Programs outside never reach
# that server, and the program never reaches theirs. Exits 77 (skipped) where
# the namespaces cannot be made.
if [ "${1:-}" = --inside ]; then
  machine_tmp=$2
  shift 2
  # wine finds its server through /tmp: with the machine's /tmp, it would
  # find a server outside the namespace and make the sockets there.
  if [ "$(stat -c %d:%i /tmp)" = "$machine_tmp" ]; then
    echo "no /tmp of its own could be made here; skipped"
    exit 77
  fi
  "$@"
  status=$?
  # The prefixes of wine-run.sh and wine32/run.sh; in this /tmp only our own
  # server answers.
  . "$(dirname "$0")/../../scripts/cache-root.sh"
  for prefix in "$KV_WINE64_PREFIX" "$KV_WINE32_PREFIX_DIR"; do
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -k >/dev/null 2>&1
  done
  exit $status
fi

if ! unshare -n -m true 2>/dev/null; then
  echo "cannot create network and mount namespaces here; skipped"
  exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' in-netns-wine \
  "$here/../../scripts/private-tmp.sh" "$here/in-netns-wine.sh" --inside "$(stat -c %d:%i /tmp)" "$@"
