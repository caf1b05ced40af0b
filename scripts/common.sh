# Shared by the project's scripts: say what happens, install what is missing.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

say() { printf '\n==> %s\n' "$*"; }

# phase NAME: the steps that follow, up to the next phase or phase_done, are
# the phase NAME of the run. When KV_PHASES names a file (the test command
# sets it), its start and end go there, with the processor time the shell's
# programs took meanwhile, so that the test command can say at its end where
# the time went; a phase that has a start and no end there is one that failed
# or was cut short.
phase() {
  phase_done
  PHASE=$1
  local shell=$BASHPID
  PHASE_CPU=$(cpu_seconds "$shell")
  [ -z "${KV_PHASES:-}" ] || printf 'start\t%s\t%s\n' "$(date +%s)" "$PHASE" >>"$KV_PHASES"
}
phase_done() {
  [ -n "${PHASE:-}" ] || return 0
  local shell=$BASHPID cpu
  cpu=$(cpu_seconds "$shell")
  [ -z "${KV_PHASES:-}" ] ||
    printf 'end\t%s\t%s\t%s\n' "$(date +%s)" "$((cpu - PHASE_CPU))" "$PHASE" >>"$KV_PHASES"
  PHASE=
}
# cpu_seconds PID: the processor seconds (user and system) of the programs the
# shell PID started and has waited for.
cpu_seconds() {
  local ticks
  ticks=$(getconf CLK_TCK 2>/dev/null || echo 100)
  awk -v ticks="$ticks" '{ sub(/^.*\) /, ""); printf "%d\n", ($14 + $15) / ticks }' "/proc/$1/stat" 2>/dev/null || echo 0
}

# print_phases FILE: the phases FILE holds as a table, in the order they
# started, with the wall seconds and the processor seconds of each; a phase
# that did not end shows how long it ran and that it did not finish.
print_phases() {
  [ -s "$1" ] || return 0
  local now
  now=$(date +%s)
  awk -F '\t' -v now="$now" '
    $1 == "start" { order[++n] = $3; started[$3] = $2; if (!first || $2 < first) first = $2 }
    $1 == "end" { ended[$4] = $2; cpu[$4] = $3 }
    END {
      printf "  %-64s %7s %7s\n", "phase", "seconds", "cpu s"
      for (i = 1; i <= n; i++) {
        name = order[i]
        if (name in ended) printf "  %-64s %7d %7d\n", name, ended[name] - started[name], cpu[name]
        else printf "  %-64s %7d %7s  NOT FINISHED\n", name, now - started[name], "-"
      }
      printf "  %-64s %7d\n", "the whole run", now - first
    }' "$1"
}

# ensure_packages PKG...: installs the Debian packages that are not there yet.
ensure_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    say "Installing ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

BUILD_PACKAGES=(cmake g++ ninja-build libgtest-dev)

# The oldest qemu-user that runs our 32-bit programs faithfully here. 7.2,
# Debian 12's own, hangs a 32-bit wine process that has a second thread in a
# blocking connect, and takes MAP_FIXED_NOREPLACE as a mere hint.
QEMU_MAJOR_NEEDED=9
# Where ensure_qemu_user writes the backports source it adds.
BACKPORTS_SOURCE=/etc/apt/sources.list.d/kv-exchange-backports

# qemu_major: the major version qemu-i386-static reports; 0 when there is none.
qemu_major() {
  local line
  line=$(qemu-i386-static --version 2>/dev/null | head -n 1) || true
  if [[ "$line" =~ version\ ([0-9]+)\. ]]; then echo "${BASH_REMATCH[1]}"; else echo 0; fi
}

# backports_source: an apt source for the backports suite of the Debian
# release that the machine's own sources name, in their format and with their
# address, components and key. The first line says "deb822 SUITE" or
# "list SUITE", the source follows. Fails when no source names a release.
backports_source() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    # The first stanza of type deb with a plain release name (not -updates,
    # not -security) among its suites; a field may go on over indented lines.
    awk '
      /^#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]/ { if (key != "") field[key] = field[key] "\n" $0; next }
      { key = tolower($1); sub(/:$/, "", key); value = $0; sub(/^[^:]*:[[:space:]]*/, "", value); field[key] = value }
      END { flush() }
      function flush(   n, suites, i, release) {
        if (!done && field["types"] ~ /(^|[[:space:]])deb([[:space:]]|$)/ && tolower(field["enabled"]) !~ /^no/) {
          n = split(field["suites"], suites, /[[:space:]]+/)
          for (i = 1; i <= n; i++) if (suites[i] ~ /^[a-z]+$/) { release = suites[i]; break }
          if (release != "" && field["uris"] != "") {
            print "deb822 " release "-backports"
            print "Types: deb"
            print "URIs: " field["uris"]
            print "Suites: " release "-backports"
            print "Components: " (field["components"] != "" ? field["components"] : "main")
            if (field["signed-by"] != "") print "Signed-By: " field["signed-by"]
            done = 1
          }
        }
        split("", field)
        key = ""
      }' "$file" | grep . && return 0
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    # deb [options] URI RELEASE COMPONENTS...
    awk '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) ~ /^[a-z]+$/) {
          $(i + 1) = $(i + 1) "-backports"
          print "list " $(i + 1); print; exit
        }
      }' "$file" | grep . && return 0
  done
  return 1
}

# ensure_qemu_user: qemu-i386-static QEMU_MAJOR_NEEDED or newer. Where the
# machine's release carries an older one (Debian 12: 7.2), it comes from that
# release's backports suite, added to apt's sources with the address the
# machine's own sources use; done once per machine, skipped when the emulator
# is new enough already.
ensure_qemu_user() {
  local major found source format suite log sudo=()
  major=$(qemu_major)
  ((major < QEMU_MAJOR_NEEDED)) || return 0
  found="qemu-i386-static $major"
  ((major)) || found="no qemu-i386-static"
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  if ! source=$(backports_source); then
    echo "The 32-bit programs need qemu-i386-static $QEMU_MAJOR_NEEDED or newer; this machine has $found, and its apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d/) name no Debian release whose backports suite could bring one: install qemu-user-static $QEMU_MAJOR_NEEDED or newer yourself." >&2
    return 1
  fi
  read -r format suite <<<"$source"
  say "This machine has $found, the 32-bit programs need $QEMU_MAJOR_NEEDED or newer: installing qemu-user-static from $suite"
  local added=
  if ! grep -rqsw -- "$suite" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    added=$BACKPORTS_SOURCE.list
    [ "$format" = list ] || added=$BACKPORTS_SOURCE.sources
    tail -n +2 <<<"$source" | "${sudo[@]}" tee "$added" >/dev/null
    echo "added $added:"
    tail -n +2 <<<"$source" | sed 's/^/  /'
  fi
  log=$(mktemp "${TMPDIR:-/tmp}/kv-qemu-install.XXXXXX")
  if ! { "${sudo[@]}" apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq -t "$suite" qemu-user-static; } \
      >"$log" 2>&1; then
    tail -n 15 "$log" | sed 's/^/  /' >&2
    rm -f -- "${log:?}"
    # A suite the mirror does not carry would fail every later apt-get update.
    [ -z "$added" ] || "${sudo[@]}" rm -f -- "${added:?}"
    echo "qemu-user-static could not be installed from $suite (apt's last words above): the 32-bit programs need qemu-i386-static $QEMU_MAJOR_NEEDED or newer." >&2
    return 1
  fi
  rm -f -- "${log:?}"
  major=$(qemu_major)
  if ((major < QEMU_MAJOR_NEEDED)); then
    echo "$suite brought qemu-i386-static $major, and the 32-bit programs need $QEMU_MAJOR_NEEDED or newer: install it yourself." >&2
    return 1
  fi
  qemu-i386-static --version | head -n 1
}

# write_wrapper FILE COMMAND...: makes FILE a shell script that runs COMMAND
# followed by its own arguments. Each word is quoted, so a path with a blank, a
# quote or a dollar sign stays one word.
write_wrapper() {
  local file=$1 word line=exec
  shift
  for word; do line+=" '${word//\'/\'\\\'\'}'"; done
  printf '#!/bin/sh\n%s "$@"\n' "$line" >"$file"
  chmod +x -- "$file"
}

# configure_and_build DIR [--target TARGET] [cmake options...]
configure_and_build() {
  local dir=$1 target=()
  shift
  if [ "${1:-}" = --target ]; then
    target=(--target "$2")
    shift 2
  fi
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" "${target[@]}"
}

# write_sample_table FILE RECORDS: a catalogue table in the platform's format,
# with Cyrillic names, the sign № and guillemets.
write_sample_table() {
  LC_ALL=C awk -v n="$2" 'BEGIN {
    print "<Table>"
    for (i = 1; i <= n; i++)
      printf "<Record BarCode=\"46%011d\" Quantity=\"%d\" Name=\"Товар №%d «Склад-%d»\"/>\n", i, i % 12 + 1, i, i % 5
    print "</Table>"
  }' >"$1"
}

# write_sample_document FILE: a document table for the terminal to hand back.
write_sample_document() {
  printf '%s' '<Table>' \
    '<Record BarCode="4600000000011" Quantity="3" Name="Молоко 3,2%"/>' \
    '<Record BarCode="4600000000028" Quantity="1" Name="Хлеб ржаной"/>' \
    '<Record BarCode="2000000000015" Quantity="2.5" Name="Яблоки"/>' \
    '</Table>' >"$1"
}

# work_folder NAME: WORK becomes a fresh temporary folder, removed on exit
# together with the background programs whose PIDs the script adds to PIDS.
work_folder() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  PIDS=()
  trap end_work_folder EXIT
}
end_work_folder() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf -- "${WORK:?}"
}

# winpath PATH: the path as wine sees it (Z: is wine's view of this machine's root).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# start_listening LIMIT LOG COMMAND...: runs COMMAND (a kvterm) in the
# background and returns once its first line says it listens, instead of
# after a guessed pause; fails with the reason on stderr when another line
# comes first or none within LIMIT seconds. Only the program's standard output
# is read for that line: a wrapper before it (tests/windows/wine-run.sh) may
# speak on standard error, which goes to a file of its own and is shown only
# when the program did not start. The first line is left in LISTENING_LINE
# (with what came on standard error when it was not the line looked for), the
# others go to LOG; both PIDs involved join PIDS.
start_listening() {
  local limit=$1 log=$2 fifo errors
  shift 2
  fifo=$(mktemp -u "$WORK/listening.XXXXXX")
  errors=$fifo.stderr
  mkfifo "$fifo"
  "$@" >"$fifo" 2>"$errors" &
  PIDS+=($!)
  exec 3<"$fifo"
  LISTENING_LINE=
  if ! read -r -t "$limit" LISTENING_LINE <&3 || [[ "$LISTENING_LINE" != *listening* ]]; then
    exec 3<&-
    if [ -s "$errors" ]; then
      LISTENING_LINE="${LISTENING_LINE:+$LISTENING_LINE; }standard error: $(head -c 2000 "$errors" | tr '\n' ' ')"
    fi
    echo "$(basename "$1") did not start: ${LISTENING_LINE:-no output}" >&2
    return 1
  fi
  cat <&3 >"$log" &
  PIDS+=($!)
  exec 3<&-
}
