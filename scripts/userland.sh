# Sourced by package.sh and check-release.sh (after common.sh): the older
# Debian userland the release is built in, and a way to run commands there.
#
# A library linked against an older glibc runs on every newer one, never the
# other way round: Debian 11 (GCC 10, glibc 2.31) builds a library that needs
# nothing newer than GLIBC_2.17. The userland is made once per machine, kept
# outside every clone and shared by all of them.
#
# The cache folder may hold things that are not ours (someone's own chroot
# with the same name): a tree is removed or remade only when it carries our
# mark, which goes in before debootstrap writes anything.

USERLAND_SUITE=bullseye
# g++-multilib builds the 32-bit library as well.
USERLAND_PACKAGES=g++,g++-multilib,cmake,ninja-build
# Absolute, without a trailing slash: the paths below are compared with the
# mount table.
USERLAND_CACHE=$(realpath -m -s -- "${KV_USERLAND_CACHE:-/var/cache/kv-exchange}")
USERLAND="$USERLAND_CACHE/$USERLAND_SUITE-amd64"
# debootstrap works here; the tree takes the userland's name once it builds.
USERLAND_MAKING="$USERLAND.making"
# Written into every tree this script makes before debootstrap starts.
USERLAND_MARK=.kv-exchange-userland
# Written last; names what the userland was made with, so that a change of
# suite or packages makes it again. Earlier versions of this script wrote only
# this file, so it counts as our mark as well.
USERLAND_STAMP="$USERLAND/.kv-userland"
USERLAND_RECIPE="debootstrap --variant=minbase --include=$USERLAND_PACKAGES $USERLAND_SUITE"
# How long the mirror may take to hand over its Release file before we give
# up: debootstrap itself would retry for half an hour without a word.
MIRROR_CHECK_SECONDS=20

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
    echo "no Debian mirror found in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list:" \
      "name one with KV_DEBIAN_MIRROR=URL" >&2
    return 1
  fi
  echo "$uri"
}

# check_mirror URL: fetches the suite's Release file once, with a time limit,
# and says plainly what went wrong. wget is what debootstrap downloads with,
# so a proxy set for it counts here too.
check_mirror() {
  local mirror=${1%/} release output status
  release="$mirror/dists/$USERLAND_SUITE/Release"
  case "$mirror" in
    file://*)
      [ -f "${release#file://}" ] && return 0
      echo "the mirror $mirror has no Debian $USERLAND_SUITE: ${release#file://} is missing" >&2
      ;;
    http://* | https://* | ftp://*)
      command -v wget >/dev/null || ensure_packages wget
      say "Checking the mirror: $release"
      status=0
      output=$(timeout "$MIRROR_CHECK_SECONDS" wget -nv -T 10 -t 1 -O /dev/null -- "$release" 2>&1) || status=$?
      ((status)) || return 0
      # wget's own words, without its time stamps and the address again.
      output=$(sed -E '/ URL:|Release:$/d; s/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} //' <<<"$output" | grep . |
        tr '\n' ' ' || true)
      output=${output% }
      case $status in
        124) echo "the mirror $mirror did not answer within $MIRROR_CHECK_SECONDS s" >&2 ;;
        8) echo "the mirror $mirror refused dists/$USERLAND_SUITE/Release ($output): it may not carry Debian $USERLAND_SUITE any more (old suites move to http://archive.debian.org/debian)" >&2 ;;
        *) echo "cannot reach the mirror $mirror: ${output:-wget exit status $status}" >&2 ;;
      esac
      ;;
    *)
      echo "the mirror $mirror is not a file://, http://, https:// or ftp:// address" >&2
      ;;
  esac
  echo "Check the network (or the proxy), or name another mirror with KV_DEBIAN_MIRROR=URL." >&2
  return 1
}

# made_by_us TREE: the tree carries our mark, or the stamp of earlier versions.
made_by_us() {
  [ -d "$1" ] && [ ! -L "$1" ] && { [ -f "$1/$USERLAND_MARK" ] || [ -f "$1/.kv-userland" ]; }
}

# describe_path PATH: what is there, in a few words, for a person to recognise.
describe_path() {
  local path=$1 entries count release
  if [ -L "$path" ]; then
    echo "a symbolic link to $(readlink -- "$path")"
  elif [ -d "$path" ]; then
    count=$(find "$path" -mindepth 1 -maxdepth 1 -printf . | wc -c)
    entries=$(find "$path" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | head -n 8 | tr '\n' ' ')
    release=$(sed -n 's/^PRETTY_NAME="\(.*\)"$/\1/p' "$path/usr/lib/os-release" 2>/dev/null || true)
    ((count <= 8)) || entries+="..."
    echo "a folder of $(stat -c %U -- "$path") with $count entries${entries:+ (${entries% })}${release:+, a $release system}"
  else
    echo "a $(stat -c %F -- "$path") of $(stat -c %U -- "$path")"
  fi
}

# refuse_foreign PATH: says what is at PATH and that it stays as it is.
refuse_foreign() {
  {
    echo "$1 was not made by this script: it carries neither $USERLAND_MARK nor .kv-userland."
    echo "It is $(describe_path "$1")."
    echo "It is left as it is and nothing was made. Move it away, or keep the userland in another folder with KV_USERLAND_CACHE=DIR."
  } >&2
}

# mounts_under DIR: the mount points at DIR or below it, one a line.
mounts_under() {
  local dir target
  dir=$(realpath -- "$1")
  # findmnt writes a space in a path as \x20, which printf %b turns back.
  findmnt -rn -o TARGET | while IFS= read -r target; do
    target=$(printf '%b' "$target")
    if [ "$target" = "$dir" ] || [[ "$target" == "$dir"/* ]]; then echo "$target"; fi
  done
}

# remove_our_tree TREE: removes a tree this script made, never one it did not
# make, and never across a file system mounted in it.
remove_our_tree() {
  local tree=${1:?} mounted
  [ -e "$tree" ] || [ -L "$tree" ] || return 0
  if ! made_by_us "$tree"; then
    refuse_foreign "$tree"
    return 1
  fi
  mounted=$(mounts_under "$tree")
  if [ -n "$mounted" ]; then
    {
      echo "$tree still has file systems mounted in it:"
      sed 's/^/  /' <<<"$mounted"
      echo "Unmount them (umount -R on each, or restart the machine) and run this again; the tree is left as it is."
    } >&2
    return 1
  fi
  rm -rf --one-file-system -- "${tree:?}"
}

# userland_builds TREE: the compiler there compiles and links a C++ program the
# way the release links (C++ runtime and libgcc built in) and the program runs,
# and does the same for 32 bits (which this kernel need not run); CMake and
# Ninja answer. Prints what went wrong otherwise.
userland_builds() {
  in_tree "$1" -- sh -ec '
    cd /tmp
    printf "%s\n" "#include <iostream>" "#include <string>" \
      "int main() { std::string word(\"built\"); std::cout << word << std::endl; }" >probe.cpp
    g++ -static-libstdc++ -static-libgcc -o probe probe.cpp
    [ "$(./probe)" = built ] || { echo "the program built there does not run"; exit 1; }
    g++ -m32 -static-libstdc++ -static-libgcc -o probe32 probe.cpp
    cmake --version >/dev/null
    ninja --version >/dev/null' 2>&1
}

# ensure_userland: makes the userland when it is missing or cannot build, reuses
# it otherwise. Takes the cache's lock for the check and any making, and keeps
# it shared afterwards so that no other run remakes the tree while this one
# uses it.
ensure_userland() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "the release is built in a chroot: run this as root" >&2
    return 1
  fi
  ensure_packages util-linux iproute2
  mkdir -p -- "$USERLAND_CACHE"
  # Appending, so that a file of that name which is not ours keeps its content.
  exec 9>>"$USERLAND_CACHE/lock"
  if ! flock -n 9; then
    say "Waiting for another run that is making or using the userland ($USERLAND_CACHE/lock)"
    flock 9
  fi

  local why problem mirror log
  if [ ! -e "$USERLAND" ] && [ ! -L "$USERLAND" ]; then
    why="there is none in $USERLAND yet"
  elif ! made_by_us "$USERLAND"; then
    refuse_foreign "$USERLAND"
    return 1
  elif [ "$(cat -- "$USERLAND_STAMP" 2>/dev/null)" != "$USERLAND_RECIPE" ]; then
    why="the one in $USERLAND is incomplete or was made with other packages"
  elif ! problem=$(userland_builds "$USERLAND"); then
    why="the one in $USERLAND cannot build a C++ program (g++ -static-libstdc++ -static-libgcc):
$(head -n 10 <<<"$problem" | sed 's/^/  /')
so it is made again"
  else
    say "Reusing the Debian $USERLAND_SUITE userland in $USERLAND ($(chroot "$USERLAND" g++ --version | head -n 1))"
    flock -s 9
    return 0
  fi

  say "Making the Debian $USERLAND_SUITE userland: $why"
  if [ -n "${KV_DEBIAN_MIRROR:-}" ]; then
    mirror=$KV_DEBIAN_MIRROR
  else
    mirror=$(debian_mirror) || return 1
  fi
  check_mirror "$mirror" || return 1
  command -v debootstrap >/dev/null || ensure_packages debootstrap
  if [ -e "$USERLAND_MAKING" ] || [ -L "$USERLAND_MAKING" ]; then
    echo "Removing $USERLAND_MAKING, left by a run that did not finish"
    remove_our_tree "$USERLAND_MAKING" || return 1
  fi
  if [ -e "$USERLAND.partial" ]; then
    echo "($USERLAND.partial, where earlier versions of this script made the userland, is not used and is left as it is)"
  fi
  mkdir -- "$USERLAND_MAKING" || return 1
  echo "Made by kv_exchange's scripts/userland.sh, which removes and remakes this tree as needed." \
    >"$USERLAND_MAKING/$USERLAND_MARK" || return 1
  log="$USERLAND_MAKING/$USERLAND_MARK.log"
  say "Running $USERLAND_RECIPE in $USERLAND_MAKING from $mirror (once per machine, a few minutes)"
  # A mount namespace of its own: the proc and sys that debootstrap mounts in
  # the new tree go away with it, however it ends. There the tree is bound at
  # /mnt, as debootstrap loses its packages' dependencies in a path with a space.
  if ! unshare --mount --propagation private -- bash -euc '
        tree=$1 mirror=$2
        shift 2
        if [ -d /mnt ]; then
          mount --bind "$tree" /mnt
          echo "(debootstrap sees $tree as /mnt, in a mount namespace of its own)"
          tree=/mnt
        fi
        exec debootstrap "$@" "$tree" "$mirror"' \
      debootstrap "$USERLAND_MAKING" "$mirror" --variant=minbase --include="$USERLAND_PACKAGES" "$USERLAND_SUITE" \
      2>&1 | tee -- "$log"; then
    echo "debootstrap failed (its output: $log; the next run removes $USERLAND_MAKING)" >&2
    return 1
  fi
  echo "$USERLAND_RECIPE" >"$USERLAND_MAKING/.kv-userland" || return 1
  if ! problem=$(userland_builds "$USERLAND_MAKING"); then
    echo "the new userland in $USERLAND_MAKING cannot build a C++ program:" >&2
    head -n 10 <<<"$problem" | sed 's/^/  /' >&2
    return 1
  fi
  remove_our_tree "$USERLAND" || return 1
  mv -- "$USERLAND_MAKING" "$USERLAND" || return 1
  say "Userland ready in $USERLAND: $(chroot "$USERLAND" g++ --version | head -n 1)"
  flock -s 9
}

# in_userland [--bind HOST INSIDE]... [--bind-ro HOST INSIDE]... -- COMMAND...
# Runs COMMAND in the userland with /proc, a fresh /tmp and the given folders
# mounted, in a mount and network namespace of its own (only loopback, up).
# The trap unmounts everything on the way out, failure included; the private
# namespace takes the mounts away even if the trap never runs.
in_userland() {
  in_tree "$USERLAND" "$@"
}

# in_tree TREE [--bind ...]... -- COMMAND...: in_userland for a given tree.
in_tree() {
  local tree=$1 mounts=()
  shift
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
  ' in-userland "$tree" "${mounts[@]}" -- "$@"
}
