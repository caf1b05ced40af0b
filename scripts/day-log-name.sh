# shellcheck shell=bash
# Sourced by the scripts that read the driver's day log. The file's name is
# read from utils/DayLogName.h, where the library, kvhost and the tests take
# it from too, so that no script spells it. The scripts run from a checkout,
# so the header is always beside them, and no program needs building first.
#
#   day_log_part PREFIX|DATE_FORMAT|ACCOUNT_TAG|SUFFIX   one part as the header spells it
#   day_log_name [DATE [UID]]    the day's file of DATE (as the name writes it:
#                                2024-05-17; today when empty), or the own
#                                file of account UID beside it

day_log_part() {
  local header value
  header="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/utils/DayLogName.h"
  value=$(sed -n "s/^#define KV_DAY_LOG_$1 \"\\([^\"]*\\)\".*/\\1/p" "$header")
  if [ -z "$value" ]; then
    echo "day-log-name.sh: no KV_DAY_LOG_$1 in $header" >&2
    return 1
  fi
  printf '%s\n' "$value"
}

day_log_name() {
  local day=${1:-} uid=${2:-} prefix format tag suffix
  prefix=$(day_log_part PREFIX) || return 1
  suffix=$(day_log_part SUFFIX) || return 1
  if [ -z "$day" ]; then
    format=$(day_log_part DATE_FORMAT) || return 1
    day=$(date +"$format")
  fi
  if [ -n "$uid" ]; then
    tag=$(day_log_part ACCOUNT_TAG) || return 1
    suffix=$tag$uid$suffix
  fi
  printf '%s%s%s\n' "$prefix" "$day" "$suffix"
}
