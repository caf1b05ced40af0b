#!/usr/bin/env bash
# scripts/userland.sh with trees made here instead of by debootstrap, and a
# stand-in debootstrap first on PATH that notes how it was called:
#   - a tree this script did not make is never removed or used, only described;
#   - a tree with the stamp of earlier versions and a working compiler is reused;
#   - a tree of ours whose compiler cannot compile or link is made again, and
#     the output says why;
#   - debootstrap starts in a marked tree of its own mount namespace: what it
#     mounts there goes away even when it is killed outright, and the next run
#     removes the tree it left; a tree with something still mounted in it is
#     not removed, and the message names the mount and the fix;
#   - a mirror that cannot be reached, or lacks the suite, gives a plain
#     message at once, before debootstrap;
#   - nothing in a cache that someone other than root could change is run or
#     made: a folder of another user's, or writable by others, at the cache or
#     above it, or a tree of another user's; the lock is the cache folder
#     itself, never a file there that may be a link to elsewhere;
#   - a replacement cut short after the old tree lost its marks leaves the new
#     tree under the userland's name, and the next run clears the rest;
#   - an empty, relative or root KV_USERLAND_CACHE is refused in one sentence.
# Every cache folder holds a space and is named with a trailing slash.
#
# A working userland here is the machine's own /usr bound read-only into the
# tree, so the compiler check is real and takes a second or so.
source "$(dirname "$0")/checks.sh"

SELF=$(realpath -- "$0")

# bind_ro FROM TO: a read-only view of FROM at TO.
bind_ro() {
  mount --bind "$1" "$2" && mount -o remount,bind,ro "$2"
}

# toolchain_tree TREE: a tree whose compilers (64 and 32 bits), CMake and
# Ninja are the machine's own.
toolchain_tree() {
  local tree=$1 top
  mkdir -p "$tree/dev" "$tree/etc" "$tree/proc" "$tree/tmp" "$tree/usr"
  bind_ro /usr "$tree/usr" || return 1
  touch "$tree/dev/null" && mount --bind /dev/null "$tree/dev/null" || return 1
  for top in bin sbin lib lib32 lib64; do
    if [ -L "/$top" ]; then
      ln -s "$(readlink "/$top")" "$tree/$top"
    elif [ -d "/$top" ]; then
      mkdir "$tree/$top" && bind_ro "/$top" "$tree/$top" || return 1
    fi
  done
  [ ! -f /etc/ld.so.cache ] || cp /etc/ld.so.cache "$tree/etc/"
}

# The stand-in debootstrap: FAKE_DEBOOTSTRAP says what it does (fail, kill,
# works); it notes its call in FAKE_CALLS.
if [ "${1:-}" = --fake-debootstrap ]; then
  shift
  target=${*: -2:1}
  {
    echo "called: debootstrap $*"
    [ ! -f "$target/.kv-exchange-userland" ] || echo "the target was marked before debootstrap started"
    [ "$(stat -c %d:%i "$target")" != "$(stat -c %d:%i "$FAKE_TARGET")" ] || echo "the target is the tree being made"
    [[ "$target" =~ [[:space:]] ]] || echo "the target's path has no space"
    [ "$(readlink /proc/self/ns/mnt)" = "$(readlink "/proc/$TEST_PID/ns/mnt")" ] ||
      echo "debootstrap ran in a mount namespace of its own"
  } >>"$FAKE_CALLS"
  echo "I: Retrieving InRelease (stand-in)"
  case $FAKE_DEBOOTSTRAP in
    fail)
      echo "E: the stand-in fails"
      exit 1
      ;;
    kill)
      # As the real one does, then killed where it stands.
      mkdir -p "$target/proc" && mount -t proc proc "$target/proc" &&
        mountpoint -q "$target/proc" && echo "proc was mounted in the tree" >>"$FAKE_CALLS"
      kill -KILL $$
      ;;
    works)
      # Bound in the test's namespace, where the tree will be used.
      nsenter --mount="/proc/$TEST_PID/ns/mnt" -- bash "$SELF" --toolchain-tree "$FAKE_TARGET"
      ;;
  esac
  exit
fi
if [ "${1:-}" = --toolchain-tree ]; then
  toolchain_tree "$2"
  exit
fi

[ "$(id -u)" -eq 0 ] || skip "needs root (chroot and mount namespaces, as the release build)"
for tool in unshare nsenter chroot findmnt mountpoint g++ cmake ninja; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done
# ensure_userland installs these when missing, which takes the network.
dpkg -s util-linux iproute2 >/dev/null 2>&1 || skip "needs the packages util-linux and iproute2"

# The tests run in a mount namespace of their own, so that every bind mount
# made for them goes away with it, and without a network: no mirror but the
# ones made here can answer. The folder is removed after that, from outside.
if [ -z "${USERLAND_TEST_BASE:-}" ]; then
  base=$(mktemp -d "${TMPDIR:-/tmp}/kv-userland-test.XXXXXX")
  status=0
  USERLAND_TEST_BASE=$base unshare --mount --propagation private --net -- bash "$SELF" || status=$?
  rm -rf --one-file-system -- "${base:?}"
  exit "$status"
fi
base=$USERLAND_TEST_BASE
ip link set lo up

mkdir -p "$base/bin" "$base/mirror/dists/bullseye"
printf '#!/bin/sh\nexec bash "%s" --fake-debootstrap "$@"\n' "$SELF" >"$base/bin/debootstrap"
chmod +x "$base/bin/debootstrap"
touch "$base/mirror/dists/bullseye/Release"
export TEST_PID=$$
RECIPE=$(bash -c 'source "$1/scripts/common.sh" && source "$1/scripts/userland.sh" && echo "$USERLAND_RECIPE"' - "$REPO")

# new_case NAME: a cache folder of its own; sets cache, tree, making, aside,
# FAKE_CALLS.
new_case() {
  cache="$base/$1/kv cache"
  tree="$cache/bullseye-amd64"
  making="$tree.making"
  aside="$tree.removing"
  mkdir -p "$cache"
  export FAKE_CALLS="$base/$1/debootstrap-calls" FAKE_TARGET=$making
  : >"$FAKE_CALLS"
}

# ensure_userland MIRROR DEBOOTSTRAP: runs it from / with the case's cache;
# sets output and status.
ensure_userland() {
  status=0
  output=$(cd / && KV_USERLAND_CACHE="$cache/" KV_DEBIAN_MIRROR="$1" FAKE_DEBOOTSTRAP=$2 \
    PATH="${PATH_FIRST:+$PATH_FIRST:}$base/bin:$PATH" \
    timeout 120 bash -c 'source "$1/scripts/common.sh"; source "$1/scripts/userland.sh"; ensure_userland' - "$REPO" \
    </dev/null 2>&1) ||
    status=$?
}

debootstrap_calls() {
  grep -c '^called: debootstrap ' "$FAKE_CALLS"
}

ours() {
  touch "$1/.kv-exchange-userland"
  echo "$RECIPE" >"$1/.kv-userland"
}

# --- Trees that are not ours --------------------------------------------------
new_case someones-chroot
mkdir -p "$tree/usr/lib" "$tree/home"
echo 'PRETTY_NAME="Debian GNU/Linux 11 (bullseye)"' >"$tree/usr/lib/os-release"
echo "precious" >"$tree/home/work"
ensure_userland "file://$base/mirror" works
expect "someone's chroot: the run stops" [ "$status" -ne 0 ]
expect "someone's chroot: the message names the tree" contains "$output" "$tree was not made by this script"
expect "someone's chroot: and says what is there" contains "$output" "with 2 entries (home usr), a Debian GNU/Linux 11 (bullseye) system"
expect "someone's chroot: and that it stays" contains "$output" "It is left as it is"
expect "someone's chroot: it keeps its files" [ "$(cat "$tree/home/work" 2>/dev/null)" = precious ]
expect "someone's chroot: debootstrap never ran" [ "$(debootstrap_calls)" -eq 0 ]
expect "someone's chroot: nothing was made beside it" [ ! -e "$making" ]

new_case someones-link
mkdir "$base/someones-link/elsewhere"
ln -s "$base/someones-link/elsewhere" "$tree"
ensure_userland "file://$base/mirror" works
expect "a symbolic link: the run stops, saying where it points" eval \
  '[ "$status" -ne 0 ] && contains "$output" "It is a symbolic link to $base/someones-link/elsewhere"'
expect "a symbolic link: it stays" [ -L "$tree" ]

new_case someones-making
mkdir -p "$making/home"
echo "precious" >"$making/home/work"
ensure_userland "file://$base/mirror" works
expect "someone's tree where debootstrap would work: the run stops" eval \
  '[ "$status" -ne 0 ] && contains "$output" "$making was not made by this script"'
expect "someone's tree where debootstrap would work: it keeps its files" [ -f "$making/home/work" ]
expect "someone's tree where debootstrap would work: debootstrap never ran" [ "$(debootstrap_calls)" -eq 0 ]

# --- Reuse ----------------------------------------------------------------------
new_case earlier-stamp
mkdir "$tree"
toolchain_tree "$tree"
echo "$RECIPE" >"$tree/.kv-userland"
ensure_userland "file://$base/mirror" fail
expect "a working tree with the stamp of earlier versions: reused" eval \
  '[ "$status" -eq 0 ] && contains "$output" "Reusing the Debian bullseye userland in $tree"'
expect "a working tree with the stamp of earlier versions: debootstrap never ran" [ "$(debootstrap_calls)" -eq 0 ]

# --- Trees of ours that cannot build --------------------------------------------
# In each, g++ --version, cmake --version and ninja --version still
# answer: only compiling and linking shows what is missing.
linker=$(readlink -f "$(command -v ld)")
while IFS='|' read -r name breakage reason; do
  new_case "$name"
  mkdir "$tree"
  toolchain_tree "$tree"
  ours "$tree"
  touch "$base/$name/empty"
  eval "$breakage"
  expect "$name: the compiler still tells its version" eval 'chroot "$tree" g++ --version >/dev/null'
  ensure_userland "file://$base/mirror" fail
  expect "$name: the tree is made again, saying why" eval \
    'contains "$output" "cannot build a C++ program (g++ -static-libstdc++ -static-libgcc)" &&
     contains "$output" "$reason" && contains "$output" "so it is made again"'
  expect "$name: debootstrap ran" [ "$(debootstrap_calls)" -eq 1 ]
  expect "$name: its failure is the run's" [ "$status" -ne 0 ]
done <<EOF
no C library headers|mount -t tmpfs empty "\$tree/usr/include"|No such file or directory
no linker|mount --bind "\$base/\$name/empty" "\$tree$linker"|collect2
EOF

new_case another-recipe
mkdir "$tree"
ours "$tree"
echo "debootstrap --variant=minbase --include=g++ bullseye" >"$tree/.kv-userland"
echo "old" >"$tree/old-content"
ensure_userland "file://$base/mirror" works
expect "another recipe: made again" eval \
  '[ "$status" -eq 0 ] && contains "$output" "incomplete or was made with other packages" &&
   contains "$output" "Userland ready in $tree"'
expect "another recipe: debootstrap's progress is shown" contains "$output" "I: Retrieving InRelease (stand-in)"
expect "another recipe: debootstrap got the mirror named by KV_DEBIAN_MIRROR" \
  grep -qF " file://$base/mirror" "$FAKE_CALLS"
expect "another recipe: debootstrap worked on the tree being made, at a path without a space" eval \
  'grep -q "the target is the tree being made" "$FAKE_CALLS" && grep -q "path has no space" "$FAKE_CALLS"'
expect "another recipe: the target was marked before debootstrap started" \
  grep -q "marked before debootstrap" "$FAKE_CALLS"
expect "another recipe: debootstrap ran in a mount namespace of its own" \
  grep -q "mount namespace of its own" "$FAKE_CALLS"
expect "another recipe: the old tree is gone, the new one in its place, marked and stamped" eval \
  '[ ! -e "$tree/old-content" ] && [ ! -e "$making" ] && [ -f "$tree/.kv-exchange-userland" ] &&
   [ "$(cat "$tree/.kv-userland")" = "$RECIPE" ]'
ensure_userland "file://$base/mirror" works
expect "another recipe: the new tree is reused by the next run" eval \
  '[ "$status" -eq 0 ] && contains "$output" "Reusing" && [ "$(debootstrap_calls)" -eq 1 ]'

# --- debootstrap killed, mounts left --------------------------------------------
new_case killed
ensure_userland "file://$base/mirror" kill
expect "killed: the run fails" [ "$status" -ne 0 ]
expect "killed: debootstrap had proc mounted in the tree" grep -q "proc was mounted" "$FAKE_CALLS"
expect "killed: nothing stays mounted in the tree" eval '[ -d "$making/proc" ] && ! mountpoint -q "$making/proc"'
ensure_userland "file://$base/mirror" fail
expect "killed: the next run removes the tree left behind and starts afresh" eval \
  'contains "$output" "Removing $making, left by a run that did not finish" && [ "$(debootstrap_calls)" -eq 2 ] &&
   [ "$(grep -c "marked before debootstrap" "$FAKE_CALLS")" -eq 2 ]'

new_case still-mounted
mkdir -p "$making/proc"
ours "$making"
mount -t tmpfs leftover "$making/proc"
ensure_userland "file://$base/mirror" fail
expect "still mounted: the run stops, naming the mount and the fix" eval \
  '[ "$status" -ne 0 ] && contains "$output" "$making still has file systems mounted in it:" &&
   contains "$output" "  $making/proc" && contains "$output" "Unmount them (umount -R"'
expect "still mounted: the tree stays" [ -f "$making/.kv-exchange-userland" ]
expect "still mounted: debootstrap never ran" [ "$(debootstrap_calls)" -eq 0 ]
umount "$making/proc"

# --- Who can change the cache -----------------------------------------------------
# A marked, working tree that nobody planted (while the cache was open to them,
# say), whose g++ first on the chroot's PATH notes who ran it.
new_case planted
mkdir "$tree"
toolchain_tree "$tree"
ours "$tree"
mount -t tmpfs planted "$tree/usr/local/bin"
printf '#!/bin/sh\nid -u >>/planted-g++-ran\nexec /usr/bin/g++ "$@"\n' >"$tree/usr/local/bin/g++"
chmod +x "$tree/usr/local/bin/g++"
chown nobody "$tree" "$tree/.kv-exchange-userland" "$tree/.kv-userland"
ensure_userland "file://$base/mirror" works
expect "a tree of nobody's: the run stops, naming its owner" eval \
  '[ "$status" -ne 0 ] && contains "$output" "$tree belongs to nobody, not root: whoever can change it"'
expect "a tree of nobody's: its g++ never ran" [ ! -e "$tree/planted-g++-ran" ]
expect "a tree of nobody's: it stays, and debootstrap never ran" eval \
  '[ -x "$tree/usr/local/bin/g++" ] && [ "$(debootstrap_calls)" -eq 0 ] && [ ! -e "$making" ]'
umount "$tree/usr/local/bin"

# Each opens the cache, or a folder above it, to someone other than root; the
# last field is how the message starts (with the case's paths put in).
while IFS='|' read -r name breakage says; do
  new_case "$name"
  eval "$breakage"
  says=$(eval "echo \"$says\"")
  before=$(find "$base/$name" -printf '%p %u %m\n' | sort)
  ensure_userland "file://$base/mirror" works
  expect "$name: the run stops, saying why" eval \
    '[ "$status" -ne 0 ] && contains "$output" "$says: whoever can change it" &&
     contains "$output" "Nothing was made or run."'
  expect "$name: nothing was made, debootstrap never ran" eval \
    '[ "$(find "$base/$name" -printf "%p %u %m\n" | sort)" = "$before" ] && [ "$(debootstrap_calls)" -eq 0 ]'
done <<'CASES'
the cache of nobody's|chown nobody "$cache"|$cache belongs to nobody, not root
the cache writable by others|chmod o+w "$cache"|$cache can be written by its group or by others (drwxr-xrwx)
the cache sticky and writable by all|chmod 1777 "$cache"|$cache can be written by its group or by others (drwxrwxrwt)
a folder above writable by its group|chmod g+w "$base/$name"|$base/$name can be written by its group or by others (drwxrwxr-x)
a folder above of nobody's, the cache not made yet|rmdir "$cache" && chown nobody "$base/$name"|$base/$name belongs to nobody, not root
the cache a link to a folder of nobody's|mkdir "$base/$name/theirs" && chown nobody "$base/$name/theirs" && rmdir "$cache" && ln -s theirs "$cache"|$base/$name/theirs belongs to nobody, not root
CASES

new_case sticky-above
chmod 1777 "$base/sticky-above"
ensure_userland "file://$base/mirror" fail
expect "a sticky folder of root's above the cache, as /tmp: the run goes on to debootstrap" eval \
  'lacks "$output" "Nothing was made or run" && [ "$(debootstrap_calls)" -eq 1 ]'

# The lock: a "lock" link in the cache (earlier versions locked a file of that
# name) is not followed, and another holder of the folder's own lock makes the
# run wait. The run says through a pipe when it waits.
new_case lock
mkdir "$tree"
toolchain_tree "$tree"
ours "$tree"
ln -s "$base/lock/made-by-root" "$cache/lock"
mkfifo "$base/lock/progress"
exec 8<"$cache"
flock 8
(cd / && KV_USERLAND_CACHE="$cache" KV_DEBIAN_MIRROR="file://$base/mirror" FAKE_DEBOOTSTRAP=fail \
  PATH="$base/bin:$PATH" timeout 120 bash -c \
  'source "$1/scripts/common.sh"; source "$1/scripts/userland.sh"; ensure_userland' - "$REPO") \
  >"$base/lock/progress" 2>&1 </dev/null 8<&- &
runner=$!
waited=no
exec 7<"$base/lock/progress"
while IFS= read -r line <&7; do
  if [[ "$line" == *"Waiting for another run"*"(a lock on $cache)" ]]; then
    waited=yes
    break
  fi
done
flock -u 8
exec 8<&-
output=$(cat <&7)
exec 7<&-
status=0
wait "$runner" || status=$?
expect "the lock: a run waits while another holds the cache folder's lock" [ "$waited" = yes ]
expect "the lock: and goes on once it is free" eval '[ "$status" -eq 0 ] && contains "$output" "Reusing"'
expect "the lock: a link named lock in the cache is not followed" [ ! -e "$base/lock/made-by-root" ]

# --- A replacement cut short --------------------------------------------------------
# An rm that takes the tree's marks first and then ends the run where it stands.
new_case cut-short
mkdir "$base/cut-short/bin"
cat >"$base/cut-short/bin/rm" <<'RM'
#!/bin/bash
target=${*: -1}
if [[ "$target" == */bullseye-amd64* ]]; then
  /bin/rm -f -- "$target/.kv-exchange-userland" "$target/.kv-userland"
  kill -KILL "$PPID"
  exit 1
fi
exec /bin/rm "$@"
RM
chmod +x "$base/cut-short/bin/rm"
mkdir "$tree"
ours "$tree"
echo "debootstrap --variant=minbase --include=g++ bullseye" >"$tree/.kv-userland"
echo "old" >"$tree/old-content"
PATH_FIRST="$base/cut-short/bin" ensure_userland "file://$base/mirror" works
expect "cut short: the run died removing the old tree" [ "$status" -ne 0 ]
expect "cut short: the userland's name holds the new tree, whole" eval \
  '[ ! -e "$tree/old-content" ] && [ -f "$tree/.kv-exchange-userland" ] && [ "$(cat "$tree/.kv-userland")" = "$RECIPE" ]'
ensure_userland "file://$base/mirror" works
expect "cut short: the next run clears what is left of the old tree and reuses the new one" eval \
  '[ "$status" -eq 0 ] && contains "$output" "Removing $aside, an old userland whose removal did not finish" &&
   contains "$output" "Reusing" && [ ! -e "$aside" ] && [ "$(debootstrap_calls)" -eq 1 ]'

# --- Where the userland lies without KV_USERLAND_CACHE -------------------------------
where() {
  env -u KV_USERLAND_CACHE "$@" bash -c 'source "$1/scripts/common.sh"; source "$1/scripts/userland.sh"; echo "$USERLAND"' - "$REPO"
}
expect "without KV_CACHE_ROOT, the userland is the machine's, in /var/cache" eval \
  '[ "$(where env -u KV_CACHE_ROOT)" = /var/cache/kv-exchange/bullseye-amd64 ]'
expect "with KV_CACHE_ROOT, the userland lies under it with every other cache" eval \
  '[ "$(where env KV_CACHE_ROOT="$base/caches")" = "$base/caches/userland/bullseye-amd64" ]'

# --- Values of KV_USERLAND_CACHE that name no folder of its own ----------------------
# Earlier versions made a file /lock for "/": one made here is taken away.
[ -e /lock ] || [ -L /lock ] && lock_was_there=yes || lock_was_there=no
mkdir "$base/odd"
for value in "" " " "kv cache" / "//." /..; do
  status=0
  output=$(cd "$base/odd" && env -u KV_CACHE_ROOT KV_USERLAND_CACHE="$value" \
    KV_DEBIAN_MIRROR="file://$base/no-mirror" PATH="$base/bin:$PATH" timeout 120 bash -c \
    'source "$1/scripts/common.sh"; source "$1/scripts/userland.sh"; ensure_userland' - "$REPO" \
    </dev/null 2>&1) || status=$?
  expect "KV_USERLAND_CACHE=\"$value\": refused in one sentence that names the fix" eval \
    '[ "$status" -ne 0 ] && [ "$(wc -l <<<"$output")" -eq 1 ] && contains "$output" "KV_USERLAND_CACHE" &&
     contains "$output" ": name an absolute folder other than /, or leave it unset for /var/cache/kv-exchange."'
  expect "KV_USERLAND_CACHE=\"$value\": nothing made in the working folder" [ -z "$(ls -A "$base/odd")" ]
done
if [ "$lock_was_there" = no ] && [ -f /lock ] && [ ! -L /lock ] && [ ! -s /lock ]; then
  rm -f /lock
  expect "no value made a file /lock" false
fi

# --- Mirrors --------------------------------------------------------------------
new_case mirror-without-suite
mkdir "$base/empty-mirror"
ensure_userland "file://$base/empty-mirror/" works
expect "a mirror without bullseye: a plain message" eval \
  '[ "$status" -ne 0 ] && contains "$output" "the mirror file://$base/empty-mirror has no Debian bullseye" &&
   contains "$output" "KV_DEBIAN_MIRROR=URL"'
expect "a mirror without bullseye: debootstrap never ran" [ "$(debootstrap_calls)" -eq 0 ]

if command -v wget >/dev/null; then
  new_case closed-port
  ensure_userland http://127.0.0.1:9/debian works
  expect "a mirror that cannot be reached: a plain message" eval \
    '[ "$status" -ne 0 ] && [ "$status" -ne 124 ] &&
     contains "$output" "cannot reach the mirror http://127.0.0.1:9/debian: failed: Connection refused." &&
     contains "$output" "KV_DEBIAN_MIRROR=URL"'
  expect "a mirror that cannot be reached: debootstrap never ran" [ "$(debootstrap_calls)" -eq 0 ]
else
  echo "not checked: a mirror that cannot be reached (needs wget)"
fi

finish
