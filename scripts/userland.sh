# Sourced by package.sh and check-release.sh (after common.sh): the older
# Debian userland the release is built in, and a way to run commands there.
#
# A library linked against an older glibc runs on every newer one, never the
# other way round: Debian 11 (GCC 10, glibc 2.31) builds a library that needs
# nothing newer than GLIBC_2.17. The userland is made once per machine, kept
# outside every clone and shared by all of them.

USERLAND_SUITE=bullseye
# zip packs the archive there exactly as the ordinary build does here.
USERLAND_PACKAGES=g++,cmake,ninja-build,zip
USERLAND_CACHE=${KV_USERLAND_CACHE:-/var/cache/kv-exchange}
USERLAND="$USERLAND_CACHE/$USERLAND_SUITE-amd64"
# Written last when the userland is made; names what it was made with, so that
# a change of suite or packages makes it again.
USERLAND_STAMP="$USERLAND/.kv-userland"
USERLAND_RECIPE="debootstrap --variant=minbase --include=$USERLAND_PACKAGES $USERLAND_SUITE"

# The mirror that the machine's own apt sources name for Debian itself (not the
# security archive).
debian_mirror() {
  local uri
  uri=$(awk '
    /^[[:space:]]*$/ { flush(); next }
    /^URIs:/ { uris = $2 }
    /^Suites:/ { suites = $0 }
    /^Types:/ { types = $0 }
    END { flush() }
    function flush() {
      if (!found && uris != "" && types ~ /(^|[[:space:]])deb([[:space:]]|$)/ && suites !~ /security/) {
        print uris; found = 1
      }
      uris = ""; suites = ""; types = ""
    }' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) !~ /security/) { print $i; exit }
      }' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "no Debian mirror found in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list" >&2
    return 1
  fi
  echo "$uri"
}

# The compiler, CMake and Ninja answer inside the userland.
userland_works() {
  [ -f "$USERLAND_STAMP" ] && [ "$(cat "$USERLAND_STAMP")" = "$USERLAND_RECIPE" ] &&
    chroot "$USERLAND" sh -c 'g++ --version && cmake --version && ninja --version && zip -v' \
      >/dev/null 2>&1
}

# Removes a userland tree without ever crossing into something mounted there.
remove_tree() {
  [ -e "$1" ] || return 0
  if grep -qF " $1/" /proc/self/mountinfo; then
    echo "$1 still has file systems mounted in it; not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system -- "${1:?}"
}

# ensure_userland: makes the userland when it is missing or broken, reuses it
# otherwise. Takes the cache's lock for the check and any making, and keeps it
# shared afterwards so that no other run remakes the tree while this one uses it.
ensure_userland() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "the release is built in a chroot: run this as root" >&2
    return 1
  fi
  ensure_packages debootstrap util-linux iproute2
  mkdir -p "$USERLAND_CACHE"
  exec 9>"$USERLAND_CACHE/lock"
  flock 9
  if userland_works; then
    say "Reusing the Debian $USERLAND_SUITE userland in $USERLAND ($(chroot "$USERLAND" g++ --version | head -n 1))"
  else
    local mirror partial="$USERLAND.partial"
    mirror=$(debian_mirror)
    if [ -e "$USERLAND" ]; then
      say "The userland in $USERLAND is incomplete or broken: making it again"
    fi
    say "Making the Debian $USERLAND_SUITE userland in $USERLAND from $mirror (once per machine, a few minutes)"
    remove_tree "$partial"
    echo "$USERLAND_RECIPE $partial $mirror (then renamed to $USERLAND)"
    if ! debootstrap --variant=minbase --include="$USERLAND_PACKAGES" "$USERLAND_SUITE" "$partial" "$mirror" \
        >"$USERLAND_CACHE/debootstrap.log" 2>&1; then
      tail -n 20 "$USERLAND_CACHE/debootstrap.log" >&2
      echo "debootstrap failed (whole log: $USERLAND_CACHE/debootstrap.log)" >&2
      return 1
    fi
    remove_tree "$USERLAND"
    mv "$partial" "$USERLAND"
    echo "$USERLAND_RECIPE" >"$USERLAND_STAMP"
    if ! userland_works; then
      echo "the new userland in $USERLAND does not run its compiler" >&2
      return 1
    fi
    say "Userland ready: $(chroot "$USERLAND" g++ --version | head -n 1)"
  fi
  flock -s 9
}

# in_userland [--bind HOST INSIDE]... [--bind-ro HOST INSIDE]... -- COMMAND...
# Runs COMMAND in the userland with /proc, a fresh /tmp and the given folders
# mounted, in a mount and network namespace of its own (only loopback, up).
# The trap unmounts everything on the way out, failure included; the private
# namespace takes the mounts away even if the trap never runs.
in_userland() {
  local mounts=()
  while [ "$1" != -- ]; do
    case "$1" in
      --bind) mounts+=(rw "$2" "$3") ;;
      --bind-ro) mounts+=(ro "$2" "$3") ;;
      *) echo "in_userland: unknown option $1" >&2; return 2 ;;
    esac
    shift 3
  done
  shift
  unshare --mount --propagation private --net -- bash -euo pipefail -c '
    root=$1
    shift
    mounted=()
    unmount() {
      local i
      for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" || true; done
    }
    trap unmount EXIT
    ip link set lo up
    mount -t proc proc "$root/proc"
    mounted+=("$root/proc")
    mount -t tmpfs -o size=1g kvtmp "$root/tmp"
    mounted+=("$root/tmp")
    while [ "$1" != -- ]; do
      mkdir -p "$root$3"
      mount --bind "$2" "$root$3"
      mounted+=("$root$3")
      [ "$1" = rw ] || mount -o remount,bind,ro "$root$3"
      shift 3
    done
    shift
    chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 "$@"
  ' in-userland "$USERLAND" "${mounts[@]}" -- "$@"
}
