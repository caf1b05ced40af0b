#!/usr/bin/env bash
# Puts the real output of kvhost doctor, of kvterm and of the driver's day log
# into the Russian guide (docs/ru/README.md), each between its marker comments
# (<!-- doctor:usb --> ... <!-- /doctor:usb -->), so that what the guide shows
# is what the programs print today.
#
# Builds kvhost, kvterm and the library in build/ (KV_BUILD_DIR picks another
# folder), then runs them in a private network namespace with a /tmp of its
# own: nothing reaches a real network, and the day log read is this run's
# alone. Inside, a veth pair gives a small network 192.168.1.0/24 in which
# 192.168.1.20 takes no packets (a handheld asleep or gone) and 192.168.1.21
# is an address of this computer where nothing listens (the terminal
# application not running); kvterm answers on 127.0.0.1. For the USB route, a
# stand-in adb first on PATH lists no device, as adb does with no handheld
# attached, and another lists two (the handheld and a phone). Doctor is asked
# for Russian, whoever runs this, and no ANDROID_SERIAL reaches it. Last, the
# driver runs under a second account (uid 1000) while the day's log belongs
# to root, as after a `sudo kvhost doctor`: its lines go to a file of its own.
#
# The screenshots of kvdoctor.exe's window (docs/ru/images/kvdoctor-ok.png,
# kvdoctor-fail.png) come from its test under wine in a virtual display
# (tests/windows/kvdoctor-wine.sh: all ok against kvterm on 127.0.0.1, a
# refusal on 127.0.0.2), with the Windows x64 build in KV_WIN64_BUILD
# (default build-win64/, which scripts/test-windows.sh configures); without
# that build they are left as they are.
#
#   scripts/guide-reports.sh          (as root: namespaces need it)
#
# The guide's test makes the same blocks from the programs it was built with,
# into a folder of its own, and compares them with the guide's:
#
#   scripts/guide-reports.sh --make OUT KVHOST KVTERM LIBRARY
#
# which exits 77 where no network namespace can be made.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/day-log-name.sh"
guide=$root/docs/ru/README.md
blocks=(doctor:ok doctor:usb doctor:two-devices doctor:no-answer doctor:refused log:session
  kvterm:session log:own-file doctor:own-file)

if [ "${1:-}" = --inside ]; then
  out=$2 kvhost=$3 kvterm=$4 library=$5
  version=$(sed -n 's/^set(KV_VERSION "\(.*\)")$/\1/p' "$root/CMakeLists.txt")
  # The second account's run writes to /tmp: never to the machine's own.
  if ! findmnt -n -o SOURCE --target /tmp | grep -qx kv-private-tmp; then
    echo "guide-reports: no /tmp of its own can be made here"
    exit 77
  fi
  # What the day log's files are made with, and which device adb picks,
  # must not depend on who runs this.
  umask 022
  unset ANDROID_SERIAL

  ip link add kv-guide0 type veth peer name kv-guide1
  ip link set kv-guide0 up
  ip link set kv-guide1 up
  ip addr add 192.168.1.10/24 dev kv-guide0
  # Frames for .20 go to a hardware address nobody has: no reply, no refusal.
  ip neigh replace 192.168.1.20 lladdr 02:00:00:00:00:20 dev kv-guide0 nud permanent
  ip addr add 192.168.1.21/32 dev lo

  # The tools as an integrator has them: the tools archive unpacked, the
  # driver's library from the driver's archive beside kvhost.
  kit=/tmp/kv_exchange_tools_$version/linux-x86_64
  mkdir -p "$kit" /tmp/platform-tools /tmp/rehearsal
  cp "$kvhost" "$kvterm" "$library" "$kit/"
  # stand_in_adb DEVICES: adb on /tmp/platform-tools, whose `adb devices`
  # lists DEVICES (printf's text: "SERIAL\tSTATE\n" each).
  stand_in_adb() {
    cat >/tmp/platform-tools/adb <<EOF
#!/bin/sh
case "\$1" in
version) printf 'Android Debug Bridge version 1.0.41\\nVersion 29.0.6-debian\\nInstalled as %s\\n' "\$0" ;;
devices) printf 'List of devices attached\\n$1\\n' ;;
esac
exit 0
EOF
    chmod 755 /tmp/platform-tools/adb
  }

  doctor() {
    local name=$1
    shift
    # Doctor says 1 when a check failed: that is the point of most reports here.
    (cd "$kit" && "$@" --lang ru doctor) >"$out/$name" || true
  }

  # A table of 40 goods, sent in three packets.
  cd /tmp/rehearsal
  {
    printf '<Table>'
    for i in $(seq 1 40); do
      printf '<Record BarCode="46000000%05d" Name="Товар %d" Price="%d.00"/>' "$i" "$i" $((i * 10))
    done
    printf '</Table>'
  } >table.xml

  # kvterm on 127.0.0.1 until stop_kvterm; its lines go to the file named.
  start_kvterm() {
    rm -f -- "${PWD:?}/kvterm.fifo"
    mkfifo kvterm.fifo
    "$kit/kvterm" --listen 127.0.0.1 --data-dir kvterm-data >kvterm.fifo 2>&1 &
    kvterm_pid=$!
    exec 3<kvterm.fifo
    if ! read -r -t 30 first <&3 || [[ "$first" != *listening* ]]; then
      echo "guide-reports: kvterm did not start: ${first:-no output}" >&2
      kill "$kvterm_pid" 2>/dev/null || true
      exit 1
    fi
    { echo "$first"; cat <&3; } >"$1" &
    reader_pid=$!
    exec 3<&-
  }
  stop_kvterm() {
    kill -TERM "$kvterm_pid"
    wait "$kvterm_pid"
    kvterm_pid=
    wait "$reader_pid"
  }
  kvterm_pid=
  trap '[ -z "$kvterm_pid" ] || kill -TERM "$kvterm_pid" 2>/dev/null || true' EXIT

  start_kvterm "$out/kvterm:session"
  "$kit/kvhost" --address 127.0.0.1 session table.xml --packet-size 900 -o documents.xml \
    --quiet >/dev/null
  # kvterm notes the end of each connection as it sees it: the session's second
  # one ended with kvhost, and its line is part of what the guide shows.
  for _ in $(seq 1 100); do
    [ "$(grep -c '^connection closed' "$out/kvterm:session")" -lt 2 ] || break
    sleep 0.1
  done
  stop_kvterm
  # The lines of the platform's search for each method before its call say
  # nothing to an integrator; the guide says they are left out.
  name_prefix=$(day_log_part PREFIX) name_suffix=$(day_log_part SUFFIX)
  grep -Ev $'\t(pack|FindMethod: .*|method found at:.*|GetNParams, .*|CallAsFunc start)$' \
    /tmp/"$name_prefix"*"$name_suffix" >"$out/log:session"

  start_kvterm /dev/null
  doctor doctor:ok ./kvhost --address 127.0.0.1
  stop_kvterm

  stand_in_adb ''
  PATH=/tmp/platform-tools:$PATH doctor doctor:usb ./kvhost --address USB
  stand_in_adb 'R58M12ABCDE\tdevice\n9B061FFAZ00C3K\tdevice\n'
  PATH=/tmp/platform-tools:$PATH doctor doctor:two-devices ./kvhost --address USB
  doctor doctor:no-answer ./kvhost --address 192.168.1.20
  doctor doctor:refused ./kvhost --address 192.168.1.21

  # The day's log is root's by now (made with mode 0644): the second account's
  # driver writes to a file of its own, which says why on its first line, and
  # doctor names the file it read.
  start_kvterm /dev/null
  doctor own-file-report setpriv --reuid=1000 --regid=1000 --clear-groups -- \
    ./kvhost --address 127.0.0.1
  stop_kvterm
  own=(/tmp/"$name_prefix"*"$(day_log_part ACCOUNT_TAG)1000$name_suffix")
  head -n 2 -- "${own[0]}" >"$out/log:own-file"
  grep '^day log' "$out/own-file-report" >"$out/doctor:own-file"
  rm -f -- "${out:?}/own-file-report"
  exit 0
fi

# make OUT KVHOST KVTERM LIBRARY: the blocks, one file each, into OUT.
make_blocks() {
  local out kvhost kvterm library status=0
  out=$(realpath -- "$1") kvhost=$(realpath -- "$2") kvterm=$(realpath -- "$3")
  library=$(realpath -- "$4")
  # The private /tmp keeps the folder it is started from, where the blocks
  # go, and KV_BUILD_DIR, where the programs are.
  (cd "$out" && KV_BUILD_DIR=$(dirname -- "$kvhost") "$root/tests/addin/in-netns.sh" \
    "$root/scripts/private-tmp.sh" "$root/scripts/guide-reports.sh" --inside "$out" \
    "$kvhost" "$kvterm" "$library") || status=$?
  return "$status"
}

if [ "${1:-}" = --make ]; then
  if [ $# -ne 5 ]; then
    echo "usage: $0 --make OUT KVHOST KVTERM LIBRARY" >&2
    exit 2
  fi
  mkdir -p -- "$2"
  status=0
  make_blocks "${@:2}" || status=$?
  exit "$status"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "guide-reports: run me as root: the reports are made in a network namespace of their own" >&2
  exit 1
fi

build=${KV_BUILD_DIR:-$root/build}
echo "guide-reports: building kvhost, kvterm and the library in $build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target kvhost kvterm kv_exchange_64

out=$build/guide-reports
rm -rf -- "${out:?}"
mkdir -p "$out"
echo "guide-reports: running doctor, kvterm and a session in a private network namespace"
status=0
make_blocks "$out" "$build/kvhost" "$build/kvterm" "$build/libkv_exchange_64.so" || status=$?
if [ "$status" -ne 0 ]; then
  echo "guide-reports: the runs failed (status $status); the guide is left as it was" >&2
  exit 1
fi

# Each block's text replaces what stands between its two markers.
updated=$(mktemp "$guide.XXXXXX")
trap 'rm -f -- "${updated:?}" "${updated:?}.next"' EXIT
cp -- "$guide" "$updated"
for name in "${blocks[@]}"; do
  if [ ! -s "$out/$name" ]; then
    echo "guide-reports: no output for $name" >&2
    exit 1
  fi
  if ! grep -qxF "<!-- $name -->" "$updated" || ! grep -qxF "<!-- /$name -->" "$updated"; then
    echo "guide-reports: $guide lacks the markers <!-- $name --> and <!-- /$name -->" >&2
    exit 1
  fi
  awk -v first="<!-- $name -->" -v last="<!-- /$name -->" -v text="$out/$name" '
    $0 == first {
      print
      print "```text"
      while ((getline line < text) > 0) print line
      print "```"
      skipping = 1
      next
    }
    $0 == last { skipping = 0 }
    !skipping' "$updated" >"$updated.next"
  mv -- "$updated.next" "$updated"
done
chmod --reference="$guide" "$updated"
mv -- "$updated" "$guide"
trap - EXIT
echo "guide-reports: $guide updated (${blocks[*]})"

win64=${KV_WIN64_BUILD:-$root/build-win64}
if [ ! -f "$win64/CMakeCache.txt" ]; then
  echo "guide-reports: no Windows x64 build in $win64 (scripts/test-windows.sh makes it): the window's screenshots are left as they are"
  exit 0
fi
echo "guide-reports: building kvdoctor.exe, kvhost.exe, the DLL and the stand-in adb.exe in $win64"
cmake --build "$win64" -j2 --target kvdoctor kvhost kv_exchange_64 adb_standin
echo "guide-reports: the window's screenshots, under wine in a virtual display"
if ! "$root/tests/addin/in-netns.sh" "$root/tests/windows/kvdoctor-wine.sh" \
  "$root/tests/windows/wine-run.sh" "$win64/kvdoctor.exe" "$win64/kvhost.exe" \
  "$win64/kv_exchange_64.dll" "$build/kvterm" "$win64/adb-standin/adb.exe" 127.0.0 \
  "$root/docs/ru/images"; then
  echo "guide-reports: the window's test failed; its screenshots may be missing or stale" >&2
  exit 1
fi
echo "guide-reports: docs/ru/images/kvdoctor-ok.png and kvdoctor-fail.png updated"
