#!/usr/bin/env bash
# kvdoctor.exe under wine, in a virtual X display of its own (Xvfb):
#
#   tests/windows/kvdoctor-wine.sh RUNNER KVDOCTOR KVHOST DLL KVTERM ADB_STANDIN ADDRESS_PREFIX [SHOTS]
#
# RUNNER runs a Windows program (tests/windows/wine-run.sh, or the 32-bit
# wine's runner); KVDOCTOR and KVHOST are copied beside DLL, as the tools'
# archive puts them beside the driver's library; KVTERM is a kvterm for this
# machine, listening on ADDRESS_PREFIX.1 (and, slow, on ADDRESS_PREFIX.3), with
# nothing on ADDRESS_PREFIX.2;
# ADB_STANDIN the stand-in adb.exe of tests/windows.
#
#   - The automated run, `kvdoctor.exe --address A --run --save FILE --exit`,
#     for the cases an integrator meets first: all ok against kvterm (in
#     English and in Russian), a refused port, USB with no device and with
#     two (the stand-in adb), no library found. Its exit status and the saved
#     report (times masked) must be kvhost.exe doctor's for the same case,
#     both with CR LF line ends, the library's line naming the window's
#     button where the console's names --library, and the stand-in adb must
#     have had no console window.
#   - The real window: started without --exit, found by its title (which must
#     name the library's version and width), an address typed into its field
#     and Enter pressed with xdotool; the saved report must again be kvhost.exe
#     doctor's, and so must the clipboard after the copy button (Tab, Tab,
#     space); Enter then must start no run; Alt+F4, or Escape, closes it with
#     doctor's exit status. A screenshot of the window at the end of the ok
#     case and of the FAIL case goes to SHOTS (kvdoctor-ok.png,
#     kvdoctor-fail.png) when it is given. A scripted run must leave the
#     address the window remembers; an empty address must be refused, Alt+K
#     check the one typed. Without a library beside it, the driver's package
#     chosen in the window's dialog gives it the library, and the checks run
#     at once. Last, against kvterm on ADDRESS_PREFIX.3, which answers after
#     ten minutes: a scripted run's copy and save buttons pressed during the
#     driver's call do nothing, and closed, it ends at once with exit status
#     3 and no report; a window whose library came from the package, closed
#     during the call, leaves no temporary folder behind.
#
# Exits 77 when Xvfb, xdotool, xclip, zip or ImageMagick's import is missing
# (scripts/test-windows.sh installs them).
set -euo pipefail
if [ $# -ne 7 ] && [ $# -ne 8 ]; then
  echo "usage: $0 RUNNER KVDOCTOR KVHOST DLL KVTERM ADB_STANDIN ADDRESS_PREFIX [SHOTS]" >&2
  exit 2
fi
RUNNER=$1 KVDOCTOR=$2 KVHOST=$3 DLL=$4 KVTERM=$5 ADB=$6 PREFIX=$7 SHOTS=${8:-}
# The programs run from other folders.
RUNNER=$(realpath -- "$RUNNER") KVTERM=$(realpath -- "$KVTERM")
[ -z "$SHOTS" ] || SHOTS=$(realpath -m -- "$SHOTS")
for tool in Xvfb xdotool xclip import zip; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (Debian packages xvfb, xdotool, xclip, imagemagick)"
    exit 77
  fi
done

# A /tmp of its own, and with it a wine session of its own: wine's programs
# take the display of the session's desktop, and one that an earlier test
# started headless in the same /tmp (it stays up a minute) would keep every
# window off the display.
if [ -z "${KV_KVDOCTOR_OWN_TMP:-}" ]; then
  export KV_KVDOCTOR_OWN_TMP=1
  exec "$(dirname "$0")/../../scripts/private-tmp.sh" "$0" "$@"
fi
# shellcheck source=../../scripts/common.sh
source "$(dirname "$0")/../../scripts/common.sh"
work_folder kv-wine-kvdoctor

# A display of its own: -displayfd picks a free number and says it.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
PIDS+=($!)
for _ in $(seq 1 100); do
  [ -s "$WORK/display" ] && break
  sleep 0.1
done
if [ ! -s "$WORK/display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$WORK/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(cat "$WORK/display")"
# The runners keep wine headless unless told which display to use.
export KV_WINE_DISPLAY=$DISPLAY

start_listening 30 /dev/null "$KVTERM" --listen "$PREFIX.1" --data-dir "$WORK/data" || exit 1
# The kit as an integrator has it, the tools' archive unpacked with the
# library beside them (the screenshots in the guide show its paths).
VERSION=$(sed -n 's/^set(KV_VERSION "\(.*\)")$/\1/p' "$ROOT/CMakeLists.txt")
case "$(basename "$DLL")" in
  kv_exchange_32.dll) KIT=/tmp/kv_exchange_tools_$VERSION/windows-x86 ;;
  *) KIT=/tmp/kv_exchange_tools_$VERSION/windows-x64 ;;
esac
mkdir -p "$KIT" "$WORK/bare" "$WORK/adb"
cp "$KVDOCTOR" "$KVHOST" "$DLL" "$KIT/"
# Without the library: neither beside the programs nor in the current folder.
cp "$KVDOCTOR" "$KVHOST" "$WORK/bare/"
cp "$ADB" "$WORK/adb/adb.exe"
unset LC_ALL LC_MESSAGES ANDROID_SERIAL
export LANG=C.UTF-8
unset WINEPATH

# Two runs of one case differ in their times and counts of log lines alone;
# the line ends are checked apart (crlf).
mask() { tr -d '\r' <"$1" | sed -E 's/[0-9][0-9.,:-]*/#/g'; }

# crlf FILE: every line of FILE ends with CR LF, as Windows' text files do.
crlf() { [ -s "$1" ] && ! grep -qv $'\r$' "$1"; }

failures=0
fail() {
  echo "FAIL  $*" >&2
  failures=$((failures + 1))
}

# compare NAME EXPECTED_STATUS STATUS REPORT KVHOST_REPORT
# kvdoctor_window TRIES: the id of kvdoctor's window, looked for TRIES times
# a tenth of a second apart (its title names the program; wine maps the
# window once it is shown); "" when none appeared.
kvdoctor_window() {
  local id= _
  for _ in $(seq 1 "$1"); do
    id=$(xdotool search --onlyvisible --name '^kvdoctor' 2>/dev/null | head -n 1 || true)
    [ -n "$id" ] && break
    [ "$1" -gt 1 ] && sleep 0.1
  done
  echo "$id"
}

# With a sixth argument, "clipboard", the report came through wine's X11
# clipboard, which hands text to X programs with LF line ends whatever the
# Windows program put there: its line ends are not checked.
compare() {
  local name=$1 expected=$2 status=$3 report=$4 console=$5 from=${6:-file}
  if [ "$status" -ne "$expected" ]; then
    fail "$name: exit status $status, kvhost.exe doctor's $expected"
  elif [ ! -s "$report" ]; then
    fail "$name: no report was saved"
  elif ! diff -u <(mask "$console") <(mask "$report") >"$WORK/diff"; then
    fail "$name: the report differs from kvhost.exe doctor's (times masked):"
    sed 's/^/    /' "$WORK/diff" >&2
  elif { [ "$from" != clipboard ] && ! crlf "$report"; } || ! crlf "$console"; then
    fail "$name: a line of the report or of kvhost.exe doctor's output does not end with CR LF"
  else
    echo "ok    $name"
    return 0
  fi
  return 1
}

# automated NAME FOLDER ADDRESS LANG [WINDOW_ADVICE]: kvhost.exe doctor, then
# kvdoctor.exe's automated run, from FOLDER, each started there. With
# WINDOW_ADVICE, the library's line gives the window's own way where the
# console's names --library: that line must hold it, the rest be the same.
automated() {
  local name=$1 folder=$2 address=$3 lang=$4 advice=${5:-} expected=0 status=0
  rm -f "$WORK/report.txt"
  (cd "$folder" && "$RUNNER" "$folder/kvhost.exe" --address "$address" doctor --lang "$lang") \
    >"$WORK/console.txt" 2>&1 || expected=$?
  (cd "$folder" && timeout 120 "$RUNNER" "$folder/kvdoctor.exe" --address "$address" --run \
    --save "$(winpath "$WORK/report.txt")" --exit --lang "$lang") >"$WORK/kvdoctor.log" 2>&1 ||
    status=$?
  if [ -n "$advice" ]; then
    if ! grep '^library ' "$WORK/report.txt" 2>/dev/null | grep -qF -- "$advice" ||
      ! grep '^library ' "$WORK/console.txt" | grep -qF -- '--library'; then
      fail "$name: the library's line does not name \"$advice\" in the window's report, or --library in the console's:"
      grep -h '^library ' "$WORK/report.txt" "$WORK/console.txt" 2>/dev/null | sed 's/^/    /' >&2
      return 0
    fi
    sed -i '/^library /d' "$WORK/report.txt" "$WORK/console.txt"
  fi
  compare "$name" "$expected" "$status" "$WORK/report.txt" "$WORK/console.txt" || {
    sed 's/^/    kvdoctor: /' "$WORK/kvdoctor.log" >&2
    return 0
  }
}

automated "all ok against kvterm" "$KIT" "$PREFIX.1" en
automated "all ok against kvterm, in Russian" "$KIT" "$PREFIX.1" ru
automated "refused" "$KIT" "$PREFIX.2" en
automated "no library found" "$WORK/bare" "$PREFIX.1" ru "«Выбрать библиотеку…»"
automated "no library found, in English" "$WORK/bare" "$PREFIX.1" en '"Choose library..."'
# The two zips downloaded side by side and the tools' zip unpacked there: the
# window takes the library out of the driver's zip two folders up from it.
ZIPKIT=/tmp/downloads/kv_exchange_tools_$VERSION/$(basename "$KIT")
mkdir -p "$ZIPKIT"
cp "$KVDOCTOR" "$KVHOST" "$ZIPKIT/"
zip -q -X -j "/tmp/downloads/kv_exchange_$VERSION.zip" "$DLL"
automated "the library in the driver's zip two folders up" "$ZIPKIT" "$PREFIX.1" en
if grep -q "^library      ok .* from .*kv_exchange_$VERSION\.zip" "$WORK/report.txt" 2>/dev/null; then
  echo "ok    the library in the driver's zip two folders up: the report names the zip"
else
  fail "the library in the driver's zip two folders up: the library's line does not name the zip:"
  grep '^library' "$WORK/report.txt" 2>/dev/null | sed 's/^/    /' >&2 || true
fi
export WINEPATH
WINEPATH=$(winpath "$WORK/adb")
automated "USB with no device" "$KIT" USB en
printf 'R58M12AB\tdevice\nemulator-5554\tdevice\n' >"$WORK/adb/devices.txt"
automated "USB with two devices" "$KIT" USB ru
# calls.txt: "COMMAND LINE<TAB>HAS A CONSOLE WINDOW<TAB>PROCESSES ON ITS CONSOLE".
if [ ! -s "$WORK/adb/calls.txt" ]; then
  fail "the stand-in adb.exe was never started"
elif awk -F '\t' '$2 != 0' "$WORK/adb/calls.txt" | grep -q .; then
  fail "adb.exe had a console window:"
  sed 's/^/    /' "$WORK/adb/calls.txt" >&2
else
  echo "ok    adb.exe ran without a console window ($(wc -l <"$WORK/adb/calls.txt") runs)"
fi
rm "$WORK/adb/devices.txt"
unset WINEPATH

# The address the window remembers for this account ("" when none).
remembered() {
  "$RUNNER" reg.exe query 'HKCU\Software\kv_exchange\kvdoctor' /v Address 2>/dev/null |
    tr -d '\r' | sed -n 's/^ *Address *REG_SZ *//p'
}

# The driver's version and this build's width, as the window's title names them.
BITS=64
[ "$(basename "$DLL")" = kv_exchange_32.dll ] && BITS=32

# window NAME ADDRESS LANG SHOT CLOSE: the window as a person uses it, closed
# at the end by the key CLOSE (alt+F4 or Escape).
window() {
  local name=$1 address=$2 lang=$3 shot=$4 close=$5 expected=0 status=0 id= pid title
  local report=$KIT/kvdoctor.txt
  rm -f "$report"
  (cd "$KIT" && "$RUNNER" "$KIT/kvhost.exe" --address "$address" doctor --lang "$lang") \
    >"$WORK/console.txt" 2>&1 || expected=$?
  (cd "$KIT" && exec timeout 180 "$RUNNER" "$KIT/kvdoctor.exe" \
    --save "$(winpath "$report")" --lang "$lang") >"$WORK/kvdoctor.log" 2>&1 &
  pid=$!
  id=$(kvdoctor_window 600)
  if [ -z "$id" ]; then
    fail "$name: no window titled kvdoctor appeared"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 0
  fi
  title=$(xdotool getwindowname "$id")
  echo "      $name: window \"$title\""
  case "$lang:$title" in
    en:*"(driver $VERSION, $BITS-bit)" | ru:*"(драйвер $VERSION, $BITS-разрядный)") ;;
    *) fail "$name: the title does not name the library's version $VERSION and width $BITS" ;;
  esac
  xdotool windowfocus --sync "$id"
  # The field holds the address used last: replaced by the one typed.
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 20 "$address"
  xdotool key Return
  for _ in $(seq 1 600); do
    [ -s "$report" ] && break
    sleep 0.1
  done
  # The window draws the verdict as it saves: a moment for the screen.
  sleep 1
  [ -z "$shot" ] || import -window "$id" "$shot"
  # The run's end put the report on the clipboard; «Копировать отчёт» puts
  # it there again once something else has taken the clipboard.
  xclip -o -selection clipboard >"$WORK/clipboard-at-end.txt" 2>/dev/null || true
  printf 'something else' | xclip -i -selection clipboard
  xdotool key Tab Tab space
  sleep 1
  xclip -o -selection clipboard >"$WORK/clipboard.txt" 2>/dev/null || true
  cp "$report" "$WORK/window-report.txt" 2>/dev/null || : >"$WORK/window-report.txt"
  # Enter on the copy button, just pressed, copies again: it starts no run,
  # which would save the report anew.
  rm -f "$report"
  xdotool key Return
  sleep 4
  if [ -e "$report" ]; then
    fail "$name: Enter on «Копировать отчёт» started a new run"
  else
    echo "ok    $name: Enter on the copy button started no run"
  fi
  # A row clicked, then Ctrl+C: that check's lines of the same report.
  xdotool mousemove --window "$id" 300 120 click 1
  sleep 0.5
  printf 'something else' | xclip -i -selection clipboard
  xdotool key ctrl+c
  sleep 1
  xclip -o -selection clipboard >"$WORK/row.txt" 2>/dev/null || true
  if [ "$(wc -l <"$WORK/row.txt")" -ge 1 ] &&
    grep -qxF -f <(mask "$WORK/row.txt") <(mask "$WORK/console.txt") &&
    ! grep -vxF -f <(mask "$WORK/console.txt") <(mask "$WORK/row.txt") | grep -q .; then
    echo "ok    $name: a row clicked and Ctrl+C copied its lines: $(head -n 1 "$WORK/row.txt" | cut -c1-40 | tr -d '\r')"
  else
    fail "$name: a row clicked and Ctrl+C did not copy lines of the report:"
    sed 's/^/    /' "$WORK/row.txt" >&2
  fi
  xdotool key "$close"
  wait "$pid" || status=$?
  if compare "$name" "$expected" "$status" "$WORK/window-report.txt" "$WORK/console.txt"; then
    compare "$name: the clipboard at the run's end" "$expected" "$status" \
      "$WORK/clipboard-at-end.txt" "$WORK/console.txt" clipboard || true
    compare "$name: the clipboard after the copy button" "$expected" "$status" \
      "$WORK/clipboard.txt" "$WORK/console.txt" clipboard || true
  else
    sed 's/^/    /' "$WORK/kvdoctor.log" >&2
  fi
}

[ -z "$SHOTS" ] || mkdir -p "$SHOTS"
window "the window, all ok" "$PREFIX.1" ru "${SHOTS:+$SHOTS/kvdoctor-ok.png}" alt+F4
window "the window, refused, closed with Escape" "$PREFIX.2" ru "${SHOTS:+$SHOTS/kvdoctor-fail.png}" Escape

# A scripted run checks the address it is given and leaves the one that the
# person typed last for the next time the window opens.
before=$(remembered)
automated "a scripted run, after the window" "$KIT" "$PREFIX.1" en
after=$(remembered)
if [ "$before" = "$PREFIX.2" ] && [ "$after" = "$PREFIX.2" ]; then
  echo "ok    a scripted run left the remembered address $after"
else
  fail "the remembered address: \"$before\" after the window, \"$after\" after a scripted run; $PREFIX.2 both times"
fi

# The keyboard: an empty address is refused, and nothing is remembered;
# Alt+K presses Check; Escape closes.
keys() {
  local name="the keyboard, in English" status=0 id= pid report=$WORK/report.txt
  rm -f "$report"
  (cd "$KIT" && exec timeout 180 "$RUNNER" "$KIT/kvdoctor.exe" \
    --save "$(winpath "$report")" --lang en) >"$WORK/kvdoctor.log" 2>&1 &
  pid=$!
  id=$(kvdoctor_window 600)
  if [ -z "$id" ]; then
    fail "$name: no window"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 0
  fi
  xdotool windowfocus --sync "$id"
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool key alt+k
  sleep 4
  if [ -e "$report" ] || [ "$(remembered)" != "$PREFIX.2" ]; then
    fail "$name: an empty address was checked, or remembered (now \"$(remembered)\")"
  else
    echo "ok    $name: an empty address was refused and not remembered"
  fi
  xdotool type --delay 20 "$PREFIX.1"
  xdotool key alt+k
  for _ in $(seq 1 600); do
    [ -s "$report" ] && break
    sleep 0.1
  done
  sleep 1
  xdotool key Escape
  wait "$pid" || status=$?
  if [ "$status" -eq 0 ] && tr -d '\r' <"$report" 2>/dev/null | grep -qx 'All checks passed.' &&
    [ "$(remembered)" = "$PREFIX.1" ]; then
    echo "ok    $name: Alt+K checked $PREFIX.1, Escape closed the window"
  else
    fail "$name: exit status $status, remembered \"$(remembered)\"; the report:"
    sed 's/^/    /' "$report" "$WORK/kvdoctor.log" >&2 || true
  fi
}
keys
# choose_package ID: in the window ID, the button that chooses a library
# (Alt+H in English), and the driver's package typed into its dialog; "" when
# the dialog never came.
choose_package() {
  local id=$1 dialog= _
  xdotool windowfocus --sync "$id" && xdotool key alt+h
  for _ in $(seq 1 300); do
    dialog=$(xdotool search --onlyvisible --name '^Open$' 2>/dev/null | head -n 1 || true)
    [ -n "$dialog" ] && break
    sleep 0.1
  done
  [ -n "$dialog" ] || return 1
  sleep 1
  xdotool windowfocus --sync "$dialog"
  xdotool type --delay 20 "$(winpath "$WORK/driver.zip")"
  xdotool key Return
}

# No library beside it: the FAIL row's advice names the window's button; the
# driver's package chosen there gives the window the library, and the checks
# run again at once with the address in the field.
package() {
  local name="no library, the driver's package chosen" status=0 id= pid report=$WORK/report.txt
  rm -f "$report"
  zip -q -X -j "$WORK/driver.zip" "$DLL"
  (cd "$WORK/bare" && exec timeout 180 "$RUNNER" "$WORK/bare/kvdoctor.exe" --address "$PREFIX.1" \
    --save "$(winpath "$report")" --lang en) >"$WORK/kvdoctor.log" 2>&1 &
  pid=$!
  id=$(kvdoctor_window 600)
  if [ -z "$id" ] || ! choose_package "$id"; then
    fail "$name: no window${id:+ (but no dialog)}"
  else
    for _ in $(seq 1 600); do
      [ -s "$report" ] && break
      sleep 0.1
    done
    sleep 1
    xdotool windowfocus --sync "$id"
    xdotool key alt+F4
  fi
  wait "$pid" || status=$?
  # The report names the library and the zip it came from.
  if [ "$status" -eq 0 ] && grep -q '^library      ok .* kv_exchange_[36][24]\.dll from .*driver\.zip' "$report" &&
    tr -d '\r' <"$report" | grep -qx 'All checks passed.'; then
    echo "ok    $name"
  else
    fail "$name: exit status $status; the report:"
    sed 's/^/    /' "$report" "$WORK/kvdoctor.log" >&2 || true
  fi
}
package

# The window's own temporary folders in the wine prefix's temporary folder.
WINE_PREFIX_FOLDER=${KV_WINE_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/kv-exchange/wine64}
# temporary_folders [BEFORE]: those not named in BEFORE, one a line.
temporary_folders() {
  find "$WINE_PREFIX_FOLDER/drive_c/users" -maxdepth 6 -type d -name 'kvdoctor-*' 2>/dev/null |
    grep -vxF -e "${1:-/}" || true
}

# wait_for_driver LOG: until the driver has connected to the slow kvterm
# (doctor's own probe of the port is the first connection, the driver's Open
# the second; then DeviceTest waits for its reply).
wait_for_driver() {
  for _ in $(seq 1 600); do
    [ "$(grep -c '^connection from' "$1" 2>/dev/null)" -ge 2 ] && break
    sleep 0.1
  done
  sleep 2
  [ "$(grep -c '^connection from' "$1" 2>/dev/null)" -ge 2 ]
}

# gone PID: the process ended within a minute, not after the ten minutes the
# driver's call could take.
gone() {
  for _ in $(seq 1 600); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

start_listening 30 "$WORK/slow.log" "$KVTERM" --listen "$PREFIX.3" --data-dir "$WORK/slow" \
  --delay 600000 || fail "kvterm on $PREFIX.3 did not start"
export KV_TEST_DOCTOR_LIMITS=5000,10000,30000,600000

# A scripted run closed while a driver call waits: kvterm on ADDRESS_PREFIX.3
# answers only after ten minutes, and doctor's limit for a driver call is as
# long. Meanwhile the report of no run may be copied or saved: the copy
# button leaves the clipboard as it was, the save button opens no dialog.
# Closed, the window ends at once, without waiting for the call or unloading
# the library under it, exits 3 (doctor could not finish), and saves nothing.
closing() {
  local name="a scripted run closed during a driver call" pid id= report=$WORK/report.txt status=0
  rm -f "$report"
  : >"$WORK/slow.log"
  (cd "$KIT" && exec timeout 300 "$RUNNER" "$KIT/kvdoctor.exe" --address "$PREFIX.3" --run \
    --save "$(winpath "$report")" --exit --lang en) >"$WORK/kvdoctor.log" 2>&1 &
  pid=$!
  if ! wait_for_driver "$WORK/slow.log"; then
    fail "$name: the driver never connected"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 0
  fi
  id=$(kvdoctor_window 1)
  if [ -z "$id" ]; then
    fail "$name: no window"
  else
    xdotool windowfocus --sync "$id"
    printf 'something else' | xclip -i -selection clipboard
    xdotool key alt+c
    sleep 1
    if [ "$(xclip -o -selection clipboard 2>/dev/null)" = 'something else' ]; then
      echo "ok    $name: the copy button during the run left the clipboard as it was"
    else
      fail "$name: the copy button during the run put something on the clipboard"
    fi
    xdotool key alt+s
    sleep 2
    if xdotool search --onlyvisible --name '^Save As$' >/dev/null 2>&1; then
      fail "$name: the save button during the run opened its dialog"
      xdotool key Escape
    else
      echo "ok    $name: the save button during the run opened no dialog"
    fi
    xdotool windowfocus --sync "$id"
    xdotool key alt+F4
  fi
  if ! gone "$pid"; then
    fail "$name: the program waited for the driver's call"
    kill "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || status=$?
  if [ -e "$report" ]; then
    fail "$name: a report was saved although the checks never ended"
  elif [ "$status" -ne 3 ]; then
    fail "$name: exit status $status, not 3"
  else
    echo "ok    $name: exit status 3, no report"
  fi
}
closing

# The library taken from the driver's package lies in a temporary folder of
# the window's own; closed while a driver call waits in that library, the
# window cannot remove the folder itself, and a second kvdoctor removes it
# once the first is gone.
stuck_package() {
  local name="closed during a driver call, the library from the package" pid id= left before
  before=$(temporary_folders)
  : >"$WORK/slow.log"
  (cd "$WORK/bare" && exec timeout 300 "$RUNNER" "$WORK/bare/kvdoctor.exe" --address "$PREFIX.3" \
    --lang en) >"$WORK/kvdoctor.log" 2>&1 &
  pid=$!
  id=$(kvdoctor_window 600)
  if [ -z "$id" ] || ! choose_package "$id"; then
    fail "$name: no window${id:+ (but no dialog)}"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 0
  fi
  if ! wait_for_driver "$WORK/slow.log"; then
    fail "$name: the driver never connected"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 0
  fi
  if [ -z "$(temporary_folders "$before")" ]; then
    fail "$name: no temporary folder kvdoctor-* in $WINE_PREFIX_FOLDER"
  fi
  xdotool windowfocus --sync "$id"
  xdotool key alt+F4
  gone "$pid" || { fail "$name: the program waited for the driver's call"; kill "$pid" 2>/dev/null || true; }
  wait "$pid" 2>/dev/null || true
  for _ in $(seq 1 300); do
    left=$(temporary_folders "$before")
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    fail "$name: the temporary folder was left behind: $left"
  else
    echo "ok    $name: the temporary folder is gone"
  fi
}
stuck_package
unset KV_TEST_DOCTOR_LIMITS

[ -z "$SHOTS" ] || echo "      screenshots: $SHOTS/kvdoctor-ok.png, $SHOTS/kvdoctor-fail.png"

if [ "$failures" -ne 0 ]; then
  echo "$failures kvdoctor case(s) failed" >&2
  exit 1
fi
echo "every kvdoctor case did what it must"
