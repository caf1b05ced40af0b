# Sourced by the shell tests of scripts/: each check prints one line, and the
# test fails at the end when any did. Exit status 77 tells CTest "skipped".
set -uo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
failures=0

skip() {
  echo "skipped: $*"
  exit 77
}

# expect WHAT COMMAND...: the command must succeed.
expect() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

# contains TEXT PART: TEXT holds PART; shows TEXT when it does not.
contains() {
  [[ "$1" == *"$2"* ]] && return 0
  printf '  expected to find: %s\n  in:\n%s\n' "$2" "$(sed 's/^/    | /' <<<"$1")"
  return 1
}

lacks() {
  [[ "$1" != *"$2"* ]] && return 0
  printf '  did not expect: %s\n  in:\n%s\n' "$2" "$(sed 's/^/    | /' <<<"$1")"
  return 1
}

finish() {
  if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
