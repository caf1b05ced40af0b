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
# mark, which goes in before debootstrap writes anything. Root runs the
# compiler found there, so the folder, every folder above it and the tree
# must be root's and writable by root alone.

USERLAND_SUITE=bullseye
# g++-multilib builds the 32-bit library as well.
USERLAND_PACKAGES=g++,g++-multilib,cmake,ninja-build
# Written into every tree this script makes before debootstrap starts.
USERLAND_MARK=.kv-exchange-userland

# userland_paths CACHE: the names of the trees in the cache folder CACHE.
userland_paths() {
  USERLAND_CACHE=$1
  USERLAND="$USERLAND_CACHE/$USERLAND_SUITE-amd64"
  # debootstrap works here; the tree takes the userland's name once it builds.
  USERLAND_MAKING="$USERLAND.making"
  # A tree on its way out is renamed here before it is removed: a removal cut
  # short leaves what is left under this name, which the next run clears,
  # never half a tree under the userland's own name.
  USERLAND_ASIDE="$USERLAND.removing"
  # Written last; names what the userland was made with, so that a change of
  # suite or packages makes it again. Earlier versions of this script wrote
  # only this file, so it counts as our mark as well.
  USERLAND_STAMP="$USERLAND/.kv-userland"
}

# Set but empty is a slip, not a wish for the default; a relative value would
# depend on the working folder, and / would scatter our trees over the root.
# shellcheck source=cache-root.sh
source "$ROOT/scripts/cache-root.sh"
USERLAND_CACHE_GIVEN=${KV_USERLAND_CACHE-$KV_USERLAND_DEFAULT}
USERLAND_CACHE_REFUSED=
case $USERLAND_CACHE_GIVEN in
  "") USERLAND_CACHE_REFUSED="KV_USERLAND_CACHE is empty" ;;
  /*) ;;
  *) USERLAND_CACHE_REFUSED="KV_USERLAND_CACHE=\"$USERLAND_CACHE_GIVEN\" is a relative path" ;;
esac
# Absolute, without a trailing slash: the paths below are compared with the
# mount table. ensure_userland resolves symbolic links in it once the folder
# exists.
if [ -z "$USERLAND_CACHE_REFUSED" ] && [ "$(realpath -m -s -- "$USERLAND_CACHE_GIVEN")" = / ]; then
  USERLAND_CACHE_REFUSED="KV_USERLAND_CACHE=\"$USERLAND_CACHE_GIVEN\" is the root folder"
fi
if [ -n "$USERLAND_CACHE_REFUSED" ]; then
  USERLAND_CACHE_REFUSED+=": name an absolute folder other than /, or leave it unset for $KV_USERLAND_DEFAULT."
  USERLAND_CACHE= USERLAND= USERLAND_MAKING= USERLAND_ASIDE= USERLAND_STAMP=
else
  userland_paths "$(realpath -m -s -- "$USERLAND_CACHE_GIVEN")"
fi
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

# open_to_others PATH [sticky-ok]: why someone other than root could change
# what is at PATH, in a few words; nothing when nobody could. With sticky-ok,
# a folder of root's with the sticky bit (as /tmp) passes: others may write
# there, but not rename or remove what root owns in it.
open_to_others() {
  local path=$1 sticky_ok=${2:-} uid mode owner shown
  read -r uid mode owner shown < <(stat -c '%u %a %U %A' -- "$path") ||
    { echo "$path cannot be examined"; return; }
  if [ "$uid" -ne 0 ]; then
    echo "$path belongs to $owner, not root"
  elif ((8#$mode & 8#022)) && ! { [ -n "$sticky_ok" ] && ((8#$mode & 8#1000)); }; then
    echo "$path can be written by its group or by others ($shown)"
  fi
}

# folders_open_to_others DIR [sticky-ok]: the first of DIR and the folders above
# it that someone other than root could change (open_to_others), or nothing.
# The folders above DIR may always be sticky ones; DIR itself with sticky-ok.
folders_open_to_others() {
  local dir=$1 problem
  problem=$(open_to_others "$dir" "${2:-}")
  while [ -z "$problem" ] && [ "$dir" != / ]; do
    dir=$(dirname -- "$dir")
    problem=$(open_to_others "$dir" sticky-ok)
  done
  [ -z "$problem" ] || echo "$problem"
}

# open_cache: makes the cache folder when missing and holds it open on file
# descriptor 9 (for flock), once it and every folder above it are root's
# alone; from then on the paths name it with symbolic links resolved.
# Whoever could write there could swap the tree this script runs as root.
open_cache() {
  local existing=$USERLAND_CACHE problem
  while [ ! -e "$existing" ] && [ ! -L "$existing" ]; do existing=$(dirname -- "$existing"); done
  # Nothing is made inside a folder someone else controls.
  existing=$(realpath -e -- "$existing") || return 1
  problem=$(folders_open_to_others "$existing" sticky-ok)
  if [ -z "$problem" ]; then
    (umask 022 && mkdir -p -- "$USERLAND_CACHE") || return 1
    existing=$(realpath -e -- "$USERLAND_CACHE") || return 1
    userland_paths "$existing"
    problem=$(folders_open_to_others "$USERLAND_CACHE")
  fi
  if [ -n "$problem" ]; then
    {
      echo "$problem: whoever can change it could replace the userland this script runs as root."
      echo "Nothing was made or run. Make $USERLAND_CACHE and every folder above it root's and writable by root" \
        "alone (folders above it may be sticky ones, as /tmp), or keep the userland in another folder with" \
        "KV_USERLAND_CACHE=DIR."
    } >&2
    return 1
  fi
  # The folder itself, not a file in it: a file there could be a link to
  # anywhere, which root would then create or lock.
  exec 9<"$USERLAND_CACHE"
}

# fit_to_use TREE: the tree is ours and nobody but root could have changed it;
# says why not otherwise.
fit_to_use() {
  local problem
  if ! made_by_us "$1"; then
    refuse_foreign "$1"
    return 1
  fi
  problem=$(open_to_others "$1")
  [ -z "$problem" ] && return 0
  {
    echo "$problem: whoever can change it could have put programs there that this script would run as root."
    echo "It is not used, and left as it is; nothing was made. Look at it and remove it yourself, or keep the" \
      "userland in another folder with KV_USERLAND_CACHE=DIR."
  } >&2
  return 1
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

# unmounted TREE: nothing is mounted in the tree; names the mounts otherwise.
unmounted() {
  local mounted
  mounted=$(mounts_under "$1")
  [ -z "$mounted" ] && return 0
  {
    echo "$1 still has file systems mounted in it:"
    sed 's/^/  /' <<<"$mounted"
    echo "Unmount them (umount -R on each, or restart the machine) and run this again; the tree is left as it is."
  } >&2
  return 1
}

# set_aside TREE: renames a tree this script made, and that nothing is mounted
# in, to USERLAND_ASIDE for remove_aside; never one it did not make.
set_aside() {
  local tree=${1:?}
  fit_to_use "$tree" && unmounted "$tree" || return 1
  mv -T -- "$tree" "$USERLAND_ASIDE"
}

# remove_aside: removes what set_aside put aside, here or in a run that was
# cut short (its marks may be gone by now: the name is what says it is ours).
remove_aside() {
  [ -e "$USERLAND_ASIDE" ] || [ -L "$USERLAND_ASIDE" ] || return 0
  local problem
  problem=$(open_to_others "$USERLAND_ASIDE")
  if [ -n "$problem" ] || [ -L "$USERLAND_ASIDE" ] || [ ! -d "$USERLAND_ASIDE" ]; then
    echo "${problem:-$USERLAND_ASIDE is not a folder}: this script did not put it there; it is left as it is." \
      "Look at it and remove it yourself." >&2
    return 1
  fi
  unmounted "$USERLAND_ASIDE" || return 1
  rm -rf --one-file-system -- "${USERLAND_ASIDE:?}"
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
# it otherwise. Takes the cache folder's lock for the check and any making, and
# keeps it shared afterwards so that no other run remakes the tree while this
# one uses it.
ensure_userland() {
  if [ -n "$USERLAND_CACHE_REFUSED" ]; then
    echo "$USERLAND_CACHE_REFUSED" >&2
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "the release is built in a chroot: run this as root" >&2
    return 1
  fi
  ensure_packages util-linux iproute2
  open_cache || return 1
  if ! flock -n 9; then
    say "Waiting for another run that is making or using the userland (a lock on $USERLAND_CACHE)"
    flock 9
  fi
  if [ -e "$USERLAND_ASIDE" ] || [ -L "$USERLAND_ASIDE" ]; then
    echo "Removing $USERLAND_ASIDE, an old userland whose removal did not finish"
    remove_aside || return 1
  fi

  local why problem mirror log
  if [ ! -e "$USERLAND" ] && [ ! -L "$USERLAND" ]; then
    why="there is none in $USERLAND yet"
  elif ! fit_to_use "$USERLAND"; then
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
    set_aside "$USERLAND_MAKING" && remove_aside || return 1
  fi
  if [ -e "$USERLAND.partial" ]; then
    echo "($USERLAND.partial, where earlier versions of this script made the userland, is not used and is left as it is)"
  fi
  mkdir -m 755 -- "$USERLAND_MAKING" || return 1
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
  # The old tree leaves its name before the new one takes it, and is removed
  # last: whenever this is cut short, the userland's name holds a whole tree
  # or none.
  if [ -e "$USERLAND" ] || [ -L "$USERLAND" ]; then
    set_aside "$USERLAND" || return 1
  fi
  mv -T -- "$USERLAND_MAKING" "$USERLAND" || return 1
  say "Userland ready in $USERLAND: $(chroot "$USERLAND" g++ --version | head -n 1)"
  remove_aside || return 1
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
