#!/bin/sh
# Runs a 32-bit Windows program under the 32-bit wine that setup.sh made,
# headless: the emulator that CTest puts before every test program of the
# x86 build, and what check-release.sh runs the x86 session with.
#
#   tests/windows/wine32/run.sh PROGRAM.exe [ARGUMENTS...]
#
# The machine's own 64-bit wineserver (the same version) serves the 32-bit
# programs. It and wine's background programs start here, detached from the
# caller's output (CTest waits for every process that holds a test's
# output), and stay up for a minute after the last program.
. "$(dirname "$0")/../../../scripts/cache-root.sh"
cache=$KV_USER_CACHE
root=$KV_WINE32_ROOT_DIR
if [ ! -x "$root/usr/lib/wine/wine" ] || [ ! -f "$KV_WINE32_PREFIX_DIR/system.reg" ]; then
  echo "wine32-run: no 32-bit wine at $root: make it with tests/windows/wine32/setup.sh" >&2
  exit 127
fi
mkdir -p "$cache"
export WINEPREFIX="$KV_WINE32_PREFIX_DIR" WINEDEBUG=${WINEDEBUG:--all} WINEARCH=win32
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Headless, unless a test of a window names the X display to show it on.
unset WAYLAND_DISPLAY
if [ -n "${KV_WINE_DISPLAY:-}" ]; then
  export DISPLAY=$KV_WINE_DISPLAY
else
  unset DISPLAY
fi
# The session's start (wineboot and wine's services) once deadlocked under
# qemu, two services.exe waiting on each other with the program waiting for
# them, until CTest's limit. A session is asked to run a console program
# to its end first; one that cannot within its limit is ended and started
# once more, so that the program itself starts in a session that works.
# The program is named by its Windows path: a bare name goes through
# start.exe, which needs user32, and the first program of a wine process
# tree here cannot load user32's zlib1.dll (its children can). What this
# does is written to the log, never to the program's own output, which
# the tests read.
session_works() {
  /usr/lib/wine/wineserver -p60 </dev/null >/dev/null 2>&1
  timeout -k 5 90 "$root/usr/lib/wine/wine" 'C:\windows\system32\hostname.exe' \
    </dev/null >>"$cache/wine32.log" 2>&1
}
session_works
status=$?
if [ "$status" -ne 0 ]; then
  echo "wine32-run: $(date '+%F %T') the 32-bit wine's session could not run hostname.exe within 90 s (exit status $status); starting it again" >>"$cache/wine32.log"
  /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1
  session_works
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "wine32-run: $(date '+%F %T') nor could the new one (exit status $status)" >>"$cache/wine32.log"
  fi
fi
exec "$root/usr/lib/wine/wine" "$@"
