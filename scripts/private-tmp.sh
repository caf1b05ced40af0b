#!/usr/bin/env bash
# Runs a command with a /tmp of its own (an empty tmpfs in a private mount
# namespace). The library's day log is one file in /tmp shared by every
# process on the machine: tests that read it must not see the lines of a host
# platform, or of anything else that uses the driver, working at the same time.
# Programs the command starts share its /tmp. Where no mount namespace can be
# made, the command runs with the machine's /tmp and says so.
#
# What the command needs from the machine's /tmp stays at its own path,
# whatever the working folder: the checkout this script belongs to, the working
# folder, KV_BUILD_DIR, TMPDIR, the caches (KV_CACHE_ROOT, XDG_CACHE_HOME)
# and the command itself, when they lie under /tmp (a clone in /tmp run from
# /, say). Those but the command are made there when missing, as the command
# will write into them.
#
#   [KV_PRIVATE_TMP_SIZE=512m] scripts/private-tmp.sh COMMAND [ARGUMENTS...]
set -euo pipefail

if ! unshare -m true 2>/dev/null; then
  echo "private-tmp: cannot make a mount namespace here; using the shared /tmp" >&2
  exec "$@"
fi

for made_on_demand in "${KV_BUILD_DIR:-}" "${TMPDIR:-}" "${KV_CACHE_ROOT:-}" "${XDG_CACHE_HOME:-}"; do
  [ -n "$made_on_demand" ] || continue
  [[ "$(realpath -m -- "$made_on_demand")" != /tmp/?* ]] || mkdir -p -- "$made_on_demand"
done

# The entries right below /tmp that hold those paths, both as written and with
# symbolic links resolved (a link is kept as a link).
keep=()
keep_path() {
  local path top kept
  [ -n "$1" ] || return 0
  for path in "$(realpath -m -s -- "$1")" "$(realpath -m -- "$1")"; do
    [[ "$path" == /tmp/?* ]] || continue
    top=$(cut -d/ -f1-3 <<<"$path")
    for kept in "${keep[@]}"; do [ "$kept" != "$top" ] || continue 2; done
    keep+=("$top")
  done
}
keep_path "$(dirname -- "${BASH_SOURCE[0]}")/.."
keep_path "$PWD"
keep_path "${KV_BUILD_DIR:-}"
keep_path "${TMPDIR:-}"
keep_path "${KV_CACHE_ROOT:-}"
keep_path "${XDG_CACHE_HOME:-}"
[[ "${1:-}" != */* ]] || keep_path "$1"

# unshare makes every mount private, so the tmpfs is seen by nobody else.
exec unshare -m -- bash -euo pipefail -c '
  count=$1
  keep=("${@:2:count}")
  shift $((count + 1))
  # The machine'"'"'s /tmp, held open across the mount: its entries are bound
  # back from /proc/self/fd/9/NAME.
  exec 9</tmp
  if ! mount -t tmpfs -o "mode=1777${KV_PRIVATE_TMP_SIZE:+,size=$KV_PRIVATE_TMP_SIZE}" kv-private-tmp /tmp; then
    echo "private-tmp: cannot mount a tmpfs on /tmp; using the shared /tmp" >&2
    exec 9<&-
    exec "$@"
  fi
  for top in "${keep[@]}"; do
    machine=/proc/self/fd/9/${top#/tmp/}
    if [ -L "$machine" ]; then
      ln -s -- "$(readlink -- "$machine")" "$top"
    elif [ -d "$machine" ]; then
      mkdir -p -- "$top" && mount --no-canonicalize --bind "$machine" "$top"
    elif [ -e "$machine" ]; then
      : >"$top" && mount --no-canonicalize --bind "$machine" "$top"
    fi || { echo "private-tmp: cannot keep $top" >&2; exit 1; }
  done
  exec 9<&-
  exec "$@"' private-tmp "${#keep[@]}" "${keep[@]}" "$@"
