#!/usr/bin/env bash
# kvhost.exe doctor through a Windows build of the component, under wine,
# in the cases an integrator meets first:
#
#   tests/windows/doctor-wine.sh RUNNER KVHOST DLL KVTERM ADB_STANDIN ADDRESS_PREFIX [CONSOLE]
#
# RUNNER runs a Windows program (tests/windows/wine-run.sh, or a 32-bit
# wine's runner for the x86 build); KVHOST is kvhost.exe with DLL beside it
# (it loads that one by default); KVTERM a kvterm built for this machine;
# ADB_STANDIN the stand-in adb.exe of tests/windows. kvterm listens on
# ADDRESS_PREFIX.1, nothing on ADDRESS_PREFIX.2. The cases: all checks pass
# against kvterm, in English and, for a user whose language is Russian (wine
# takes it from LANG), in Russian, in a console window too unless CONSOLE is
# "no-console" (the 32-bit wine under qemu shows nothing in one), and in
# English with --lang en; a refused
# connection; no adb.exe on PATH; an adb.exe that lists no device; one that
# lists two, with and without ANDROID_SERIAL naming one; an adb.exe whose
# start-server hangs, with doctor's limits shortened. Exit status 0 when
# every report says what it must.
set -euo pipefail
if [ $# -ne 6 ] && { [ $# -ne 7 ] || [[ "$7" != console && "$7" != no-console ]]; }; then
  echo "usage: $0 RUNNER KVHOST DLL KVTERM ADB_STANDIN ADDRESS_PREFIX [console|no-console]" >&2
  exit 2
fi
RUNNER=$1 KVHOST=$2 DLL=$3 KVTERM=$4 ADB=$5 PREFIX=$6 CONSOLE=${7:-console}
if [ "$(dirname "$KVHOST")" != "$(dirname "$DLL")" ]; then
  echo "kvhost.exe and the DLL must be in one folder" >&2
  exit 2
fi

# shellcheck source=../../scripts/common.sh
source "$(dirname "$0")/../../scripts/common.sh"
work_folder kv-wine-doctor
start_listening 30 /dev/null "$KVTERM" --listen "$PREFIX.1" --data-dir "$WORK/data" || exit 1

mkdir "$WORK/adb"
cp "$ADB" "$WORK/adb/adb.exe"

failures=0
# The language of the reports: the tests' own environment must not choose it.
unset LC_ALL LC_MESSAGES
export LANG=C.UTF-8
LANGUAGE_OPTION=(--lang en)
# check NAME EXPECTED_STATUS ADDRESS TEXT...: runs doctor (with the options in
# LANGUAGE_OPTION; with its output in a console window when IN_CONSOLE is
# set) and looks for each TEXT in its report (the report lines' blanks as
# doctor prints them).
check() {
  local name=$1 expected=$2 address=$3 status=0
  shift 3
  local command=("$RUNNER" "$KVHOST" --address "$address" doctor
    ${LANGUAGE_OPTION[@]+"${LANGUAGE_OPTION[@]}"})
  if [ -n "${IN_CONSOLE:-}" ]; then
    # wine gives a program whose output is a terminal a console of its own,
    # which draws with escape sequences and wraps at 80 columns.
    script -qec "$(printf '%q ' "${command[@]}")" /dev/null </dev/null 2>&1 |
      sed 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\r//g' >"$WORK/report" || status=$?
  else
    "${command[@]}" >"$WORK/report" 2>&1 || status=$?
  fi
  local ok=1
  [ "$status" -eq "$expected" ] || ok=0
  for text in "$@"; do
    grep -qF -- "$text" "$WORK/report" || { ok=0; echo "$name: missing \"$text\"" >&2; }
  done
  if [ "$ok" -eq 1 ]; then
    echo "ok    $name"
  else
    echo "FAIL  $name (exit status $status, expected $expected); the report:" >&2
    sed 's/^/    /' "$WORK/report" >&2
    failures=$((failures + 1))
  fi
}

check "all ok against kvterm" 0 "$PREFIX.1" \
  "library      ok    version" "$(winpath "$DLL")" \
  "port 9004    ok    connected to $PREFIX.1:9004" "driver       ok    Open" \
  "day log      ok" "All checks passed."
# Each subshell counts its own failures, and adds one when it has any.
(
  failures=0
  export LANG=ru_RU.UTF-8
  LANGUAGE_OPTION=()
  check "in Russian for a Russian user" 0 "$PREFIX.1" \
    "kvhost doctor: проверка связи с ТСД по адресу $PREFIX.1" "library      ok    версия" \
    "port 9004    ok    соединение с $PREFIX.1:9004 установлено за " \
    "driver       ok    Подключить — " "Все проверки пройдены."
  # In a console window the text goes out through WriteConsoleW; UTF-8
  # bytes would be read in the console's code page.
  if [ "$CONSOLE" = console ]; then
    IN_CONSOLE=1 check "in Russian in a console window" 0 "$PREFIX.1" \
      "kvhost doctor: проверка связи с ТСД по адресу $PREFIX.1" "Все проверки пройдены."
  else
    echo "skip  in Russian in a console window: this wine shows no console"
  fi
  LANGUAGE_OPTION=(--lang en)
  check "--lang en for a Russian user" 0 "$PREFIX.1" \
    "port 9004    ok    connected to $PREFIX.1:9004" "All checks passed."
  exit "$failures"
) || failures=$((failures + 1))
check "refused" 1 "$PREFIX.2" \
  "port 9004    FAIL  $PREFIX.2:9004 refused the connection" \
  "driver       skip"
(
  failures=0
  unset WINEPATH
  check "no adb.exe on PATH" 1 USB \
    "adb          FAIL  not found on PATH. Install Android's SDK platform tools" \
    "adb devices  skip"
  exit "$failures"
) || failures=$((failures + 1))
export WINEPATH
WINEPATH=$(winpath "$WORK/adb")
check "adb.exe lists no device" 1 USB \
  "adb          ok    version 1.0.41" \
  "adb devices  FAIL  no device." "Device Manager" "adb forward  skip"
printf 'R58M12AB\tdevice\nemulator-5554\toffline\n' >"$WORK/adb/devices.txt"
check "adb.exe lists two devices" 1 USB \
  "adb devices  FAIL  2 devices: R58M12AB (device), emulator-5554 (offline). adb refuses a forward while several devices are attached: unplug all but the terminal, or name the terminal for adb: run setx ANDROID_SERIAL R58M12AB as the user the platform's client runs as" \
  "adb forward  skip"
# adb.exe refuses the forward unless ANDROID_SERIAL reaches it from doctor's
# environment. The driver's Open then runs adb.exe three times more, slow
# under the 32-bit wine: its limit is long, and nothing answers at the end
# of the forward.
(
  failures=0
  export ANDROID_SERIAL=R58M12AB KV_TEST_DOCTOR_LIMITS=5000,20000,20000,90000
  check "ANDROID_SERIAL names one of two devices" 1 USB \
    "adb devices  ok    2 devices: R58M12AB (device), emulator-5554 (offline); ANDROID_SERIAL picks R58M12AB. " \
    "run setx ANDROID_SERIAL R58M12AB" "adb forward  ok    127.0.0.1:9004 -> port 9004 on R58M12AB"
  exit "$failures"
) || failures=$((failures + 1))
rm "$WORK/adb/devices.txt"
echo start-server >"$WORK/adb/hang.txt"
# Only the server's limit is short: starting a program takes seconds under the
# 32-bit wine, which runs under qemu.
export KV_TEST_DOCTOR_LIMITS=2000,20000,500,3000
check "adb.exe start-server hangs" 1 USB \
  "adb devices  FAIL  adb start-server: did not end within 0.5 s. adb's server is stuck"

if [ "$failures" -ne 0 ]; then
  echo "$failures doctor case(s) failed" >&2
  exit 1
fi
echo "every doctor case reported what it must"
