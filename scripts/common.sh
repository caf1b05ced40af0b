# Shared by the project's scripts: say what happens, install what is missing.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

say() { printf '\n==> %s\n' "$*"; }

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
# comes first or none within LIMIT seconds. The first line is left in
# LISTENING_LINE, the others go to LOG; both PIDs involved join PIDS.
start_listening() {
  local limit=$1 log=$2 fifo
  shift 2
  fifo=$(mktemp -u "$WORK/listening.XXXXXX")
  mkfifo "$fifo"
  "$@" >"$fifo" 2>&1 &
  PIDS+=($!)
  exec 3<"$fifo"
  LISTENING_LINE=
  if ! read -r -t "$limit" LISTENING_LINE <&3 || [[ "$LISTENING_LINE" != *listening* ]]; then
    exec 3<&-
    echo "$(basename "$1") did not start: ${LISTENING_LINE:-no output}" >&2
    return 1
  fi
  cat <&3 >"$log" &
  PIDS+=($!)
  exec 3<&-
}
