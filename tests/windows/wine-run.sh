#!/bin/sh
# Runs a Windows program under wine64, headless: the emulator that CTest puts
# before every test program of a Windows build.
#
#   tests/windows/wine-run.sh PROGRAM.exe [ARGUMENTS...]
#
# The wine prefix is made once per machine and user, outside every clone
# (KV_WINE_PREFIX, default wine64 in the cache of scripts/cache-root.sh); a
# lock keeps two first runs from making it at the same time. The wineserver
# stays up for a minute after the last program, so that the next test starts
# at once.
#
# Whatever this wrapper has to say of itself goes to PREFIX.log, never into
# the program's output, a terminal's included (doctor's tests run it under
# script(1)): checks read that output as the program's own.
. "$(dirname "$0")/../../scripts/cache-root.sh"
prefix=$KV_WINE64_PREFIX
wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ]; then
  echo "wine-run: $wine is missing (Debian package wine64)" >&2
  exit 127
fi
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
# No installers for .NET or the HTML engine: nothing here needs them, and
# their dialogs would wait for a click.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Headless, unless a test of a window names the X display to show it on.
unset WAYLAND_DISPLAY
if [ -n "${KV_WINE_DISPLAY:-}" ]; then
  export DISPLAY=$KV_WINE_DISPLAY
else
  unset DISPLAY
fi
if [ ! -f "$prefix/system.reg" ]; then
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      echo "wine-run: $(date '+%F %T') making the wine prefix $prefix (once, about 10 s)" >>"$prefix.log"
      "$wine" wineboot --init >/dev/null 2>&1
      /usr/lib/wine/wineserver -w
    fi
  ) 9>"$prefix.lock"
fi
# The server and wine's own background programs start here, detached from
# the caller's output: CTest waits for every process that holds a test's
# output, and these stay up a minute after the last program.
/usr/lib/wine/wineserver -p60 </dev/null >/dev/null 2>&1
"$wine" wineboot </dev/null >/dev/null 2>&1
exec "$wine" "$@"
