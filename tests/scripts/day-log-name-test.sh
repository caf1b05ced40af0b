#!/usr/bin/env bash
# scripts/day-log-name.sh, which gives the scripts the day log's file name
# from utils/DayLogName.h: the names it makes are byte for byte those that
# log readers look for, and a header it cannot read stops a script instead of
# handing it an empty name.
source "$(dirname "$0")/checks.sh"
source "$REPO/scripts/day-log-name.sh"

expect "the day's file of a date" test "$(day_log_name 2024-05-17)" = "1C_log_2024-05-17.log"
expect "an account's own file beside it" \
  test "$(day_log_name 2024-05-17 1000)" = "1C_log_2024-05-17.uid1000.log"
before=$(date +%Y-%m-%d)
today=$(day_log_name)
after=$(date +%Y-%m-%d)
expect "today's file by the local date" \
  eval '[ "$today" = "1C_log_$before.log" ] || [ "$today" = "1C_log_$after.log" ]'

# A copy of the script beside a header whose date line is gone.
tree=$(mktemp -d "${TMPDIR:-/tmp}/kv-day-log-name.XXXXXX")
trap 'rm -rf -- "${tree:?}"' EXIT
mkdir -p "$tree/scripts" "$tree/utils"
cp "$REPO/scripts/day-log-name.sh" "$tree/scripts/"
grep -v '^#define KV_DAY_LOG_DATE_FORMAT ' "$REPO/utils/DayLogName.h" >"$tree/utils/DayLogName.h"
status=0
report=$(source "$tree/scripts/day-log-name.sh" && day_log_name 2>&1) || status=$?
expect "a part missing from the header fails" test "$status" -ne 0
expect "and says which" contains "$report" "no KV_DAY_LOG_DATE_FORMAT in $tree/utils/DayLogName.h"
expect "no name is made without it" lacks "$report" "1C_log_"

finish
