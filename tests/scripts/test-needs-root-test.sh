#!/usr/bin/env bash
# scripts/test.sh, started by someone who is not root, says so in one sentence
# and stops before it installs or builds anything.
#
# It runs from a copy of scripts/ whose package, build and locale tools are
# stand-ins that note every call, so that a test.sh that went on could do no
# harm. As root the test takes the user "nobody".
source "$(dirname "$0")/checks.sh"

as_other_user=()
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null || skip "needs setpriv (util-linux) to run as another user than root"
  id nobody >/dev/null 2>&1 || skip "needs the user nobody to run as another user than root"
  as_other_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups --)
fi

copy=$(mktemp -d "${TMPDIR:-/tmp}/kv-test-needs-root.XXXXXX")
trap 'rm -rf -- "${copy:?}"' EXIT
cp -r "$REPO/scripts" "$copy/scripts"
mkdir "$copy/stand-ins"
for tool in apt-get sudo dpkg cmake ninja localedef locale ctest; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$copy" >"$copy/stand-ins/$tool"
done
chmod +x "$copy"/stand-ins/*
chmod -R a+rX "$copy"
# Only the stand-ins may write there.
chmod a+w "$copy"

status=0
output=$(cd / && "${as_other_user[@]}" env PATH="$copy/stand-ins:$PATH" timeout 60 bash "$copy/scripts/test.sh" 2>&1) ||
  status=$?
expect "test.sh ends with status 1" [ "$status" -eq 1 ]
expect "its whole output is one line" [ "$(wc -l <<<"$output")" -eq 1 ]
expect "the line says it must run as root" contains "$output" "runs as root"
expect "it says how" contains "$output" "sudo"
expect "nothing was installed or built" eval '[ ! -e "$copy/calls" ] || { sed "s/^/  called: /" "$copy/calls"; false; }'
expect "no build folder was made" [ ! -e "$copy/build" ]

finish
