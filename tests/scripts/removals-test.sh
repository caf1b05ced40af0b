#!/usr/bin/env bash
# No script removes anything through an empty or wrong path.
#
# session.sh empties WORK of an earlier session's results: an empty WORK
# would make that /data, /downloaded.xml and /kvterm.fifo. It must refuse such
# a WORK before it removes or starts anything. And every recursive or forced
# removal in scripts/ names its path through ${NAME:?}, so that an empty
# variable stops the script instead of widening the removal.
source "$(dirname "$0")/checks.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/kv-removals-test.XXXXXX")
trap 'rm -rf -- "${work:?}"' EXIT

# Stand-ins for kvhost and kvterm that only note that they ran.
for program in kvhost kvterm; do
  printf '#!/bin/sh\necho "%s ran" >>"%s/programs-ran"\n' "$program" "$work" >"$work/$program"
  chmod +x "$work/$program"
done
# A folder with an earlier session's data but no table to upload.
mkdir -p "$work/no-table/data"
echo "earlier session" >"$work/no-table/data/kept"

while IFS='|' read -r what session_work; do
  status=0
  output=$(cd "$work" && bash "$REPO/scripts/session.sh" "$work/kvhost" "$work/kvterm" "$work/lib.so" \
    127.0.0.1 "$session_work" 2>&1) || status=$?
  expect "$what: usage error (status 2)" [ "$status" -eq 2 ]
  expect "$what: the message names WORK" contains "$output" "WORK must be a folder holding table.xml and document.xml"
done <<EOF
an empty WORK|
a WORK that does not exist|$work/missing
a WORK without table.xml|$work/no-table
EOF
expect "neither kvterm nor kvhost was started" [ ! -e "$work/programs-ran" ]
expect "the earlier session's data stays in a WORK without table.xml" [ -f "$work/no-table/data/kept" ]
expect "nothing was made in WORK's place" eval '[ ! -e "$work/data" ] && [ ! -e "$work/kvterm.fifo" ]'

# Every "rm -r..." or "rm -f..." in scripts/: each operand after the options
# is "${NAME:?}" followed by an optional rest of the path.
unguarded=$(grep -nE '(^|[^[:alnum:]_-])rm +-[[:alpha:]]*[rf]' "$REPO"/scripts/*.sh | while IFS= read -r line; do
  operands=$(sed -E 's/.*rm +(-[-[:alnum:]=]+ +)*//; s/'"'"' EXIT$//' <<<"${line#*:*:}")
  [[ "$operands" =~ ^(\"\$\{[A-Za-z_][A-Za-z0-9_]*:\?\}[^\"]*\"\ *)+$ ]] || echo "$line"
done)
expect "every forced or recursive removal in scripts/ guards its path with \${NAME:?}" \
  eval '[ -z "$unguarded" ] || { echo "$unguarded" | sed "s/^/  /"; false; }'

finish
