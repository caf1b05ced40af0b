#!/usr/bin/env bash
# write_wrapper (scripts/common.sh), as check-release.sh runs the 32-bit kvhost
# through qemu-i386-static: the wrapper runs the program it names, in a clone
# whose path holds a blank, quotes, a dollar sign or a backslash, with its own
# arguments passed on whole, and hands back the program's exit status.
source "$(dirname "$0")/checks.sh"

base=$(mktemp -d "${TMPDIR:-/tmp}/kv-wrapper-test.XXXXXX")
trap 'rm -rf -- "${base:?}"' EXIT

for folder in "a clone" "it's \$HOME \"here\" \\ too"; do
  mkdir -p "$base/$folder/build"
  # Stands in for the emulator: shows its arguments one a line, and its status
  # is the number of them.
  printf '#!/bin/sh\nfor a; do printf "<%%s>\\n" "$a"; done\nexit $#\n' >"$base/$folder/show-args"
  chmod +x "$base/$folder/show-args"
  status=0
  output=$(bash -c 'source "$1/scripts/common.sh" && write_wrapper "$2" "$3" -L / "$4"' - \
    "$REPO" "$base/$folder/build/kvhost32" "$base/$folder/show-args" "$base/$folder/build/kvhost" 2>&1) ||
    status=$?
  expect "in \"$folder\": the wrapper is written" eval '[ "$status" -eq 0 ] && [ -x "$base/$folder/build/kvhost32" ]'
  status=0
  output=$("$base/$folder/build/kvhost32" session "two words" "" 2>&1) || status=$?
  expected=$(printf '<%s>\n' -L / "$base/$folder/build/kvhost" session "two words" "")
  expect "in \"$folder\": it runs the program with every argument whole" eval \
    '[ "$output" = "$expected" ] || { printf "  got:\n%s\n  expected:\n%s\n" "$output" "$expected"; false; }'
  expect "in \"$folder\": the program's exit status comes back" [ "$status" -eq 6 ]
done

finish
