#!/usr/bin/env bash
# scripts/private-tmp.sh run from / with its checkout, KV_BUILD_DIR and TMPDIR
# under /tmp: the command sees those three at their own paths (the checkout
# also through a symbolic link in /tmp), and nothing else of the machine's
# /tmp; what it writes there stays in its own /tmp, what it writes into the
# kept folders stays on the machine.
source "$(dirname "$0")/checks.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root for a mount namespace (private-tmp.sh falls back to the shared /tmp)"
unshare -m true 2>/dev/null || skip "no mount namespace can be made here"

# Each its own entry right below /tmp, as a clone in /tmp would be.
made=()
for role in checkout tmpdir canary program; do
  made+=("$(mktemp -d /tmp/kv-private-tmp-test-$role.XXXXXX)")
done
checkout=${made[0]} tmpdir=${made[1]} canary=${made[2]} program=${made[3]}
build=$(mktemp -u /tmp/kv-private-tmp-test-build.XXXXXX)
link=$(mktemp -u /tmp/kv-private-tmp-test-link.XXXXXX)
inside_only=$(mktemp -u /tmp/kv-private-tmp-test-inside.XXXXXX)
made+=("$build" "$link" "$inside_only")
cleanup() {
  local path
  for path in "${made[@]}"; do rm -rf -- "${path:?}"; done
}
trap cleanup EXIT

mkdir "$checkout/scripts"
cp "$REPO/scripts/private-tmp.sh" "$checkout/scripts/"
ln -s "$checkout" "$link"
echo kept >"$tmpdir/file"
echo "machine's own" >"$canary/file"
cat >"$program/look.sh" <<EOF
#!/bin/sh
for path in "$checkout/scripts/private-tmp.sh" "$link/scripts/private-tmp.sh" "$tmpdir/file" "$build" "$program/look.sh" "$canary/file"; do
  if [ -e "\$path" ]; then echo "sees \$path"; else echo "misses \$path"; fi
done
echo mine >"$build/written"
echo mine >"$inside_only"
EOF
chmod +x "$program/look.sh"

status=0
# KV_BUILD_DIR does not exist yet: a build would make it.
output=$(cd / && KV_BUILD_DIR="$build/sub" TMPDIR="$tmpdir" \
  "$link/scripts/private-tmp.sh" "$program/look.sh" 2>&1) || status=$?
expect "the command ran (status 0)" [ "$status" -eq 0 ]
expect "the checkout is kept" contains "$output" "sees $checkout/scripts/private-tmp.sh"
expect "the link to the checkout is kept" contains "$output" "sees $link/scripts/private-tmp.sh"
expect "TMPDIR is kept" contains "$output" "sees $tmpdir/file"
expect "KV_BUILD_DIR is made and kept" contains "$output" "sees $build"
expect "the command itself is kept" contains "$output" "sees $program/look.sh"
expect "the rest of the machine's /tmp is out of sight" contains "$output" "misses $canary/file"
expect "a file written into KV_BUILD_DIR stays on the machine" [ -f "$build/written" ]
expect "a file written elsewhere in /tmp stays in the private one" [ ! -e "$inside_only" ]

# The working folder under /tmp, the command found by PATH.
status=0
output=$(cd "$tmpdir" && "$checkout/scripts/private-tmp.sh" cat file 2>&1) || status=$?
expect "a working folder under /tmp is kept" eval '[ "$status" -eq 0 ] && contains "$output" kept'

finish
