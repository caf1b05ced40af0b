#!/usr/bin/env bash
# Checks that every object a library of a Ninja build is linked from was
# hardened, one object at a time: a single hardened part is enough to bring
# __stack_chk_fail and a checked function into the library, so the library's
# own imports cannot tell.
#
#   scripts/check-hardening.sh BUILD_DIR LIBRARY   (LIBRARY as Ninja names it, e.g. libkv_exchange_64.so)
#
# The objects are the link's inputs as Ninja has them: object files, and the
# members of the static libraries built here. For each:
#   - the switches its compiler recorded in it (.GCC.command.line, from
#     -frecord-gcc-switches) include -fstack-protector-strong (or -all) after
#     any other stack protector switch, and an optimization level;
#   - the command Ninja compiled it with defines _FORTIFY_SOURCE as 2 or more
#     after any other mention of it: recent GCC records no preprocessor switch.
# Prints what it found, and one "problem: ..." line for each object that falls
# short (check-release.sh fails the run on those). Needs ninja, readelf and ar.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR LIBRARY" >&2
  exit 2
fi
build=$1 library=$2
checked=0 short=0

# problem TEXT: one object falls short.
problem() {
  echo "problem: $*"
  short=$((short + 1))
}

# inputs KIND TARGET: TARGET's explicit (KIND=explicit) or implicit inputs in
# the build, one a line.
inputs() {
  ninja -C "$build" -t query "$2" | awk -v kind="$1" '
    /^  input:/ { inside = 1; next }
    /^  [a-z]+:/ { inside = 0 }
    !inside { next }
    { line = $0; sub(/^ +/, "", line) }
    line ~ /^\|\| / { next }
    line ~ /^\| / { if (kind == "implicit") print substr(line, 3); next }
    kind == "explicit" { print line }'
}

# recorded FILE: the switches its compiler recorded, on one line (some GCC
# versions record one string for each); for an archive, a line
# "member<TAB>switches" for each member that recorded any.
recorded() {
  readelf -W -p .GCC.command.line "$1" 2>/dev/null | awk '
    function flush() { if (line != "") print member "\t" line; line = "" }
    /^File: / { flush(); member = $0; sub(/^.*\(/, "", member); sub(/\)$/, "", member) }
    /^ *\[ *[0-9a-f]+\] / { sub(/^ *\[ *[0-9a-f]+\] +/, ""); line = line == "" ? $0 : line " " $0 }
    END { flush() }'
}

# check_recorded NAME LINE: the recorded switches of one object.
check_recorded() {
  local name=$1 line=$2 protector optimization
  if [ -z "$line" ]; then
    problem "$name records no compiler switches (compile it with -frecord-gcc-switches)"
    return
  fi
  protector=$({ grep -oE '(^| )-f(no-)?stack-protector(-strong|-all|-explicit)?( |$)' <<<"$line" || true; } |
    tail -n 1 | tr -d ' ')
  case $protector in
    -fstack-protector-strong | -fstack-protector-all) ;;
    *) problem "$name was compiled without -fstack-protector-strong (${protector:-no stack protector switch}; it records: $line)" ;;
  esac
  optimization=$({ grep -oE '(^| )-O[^ ]*' <<<"$line" || true; } | tail -n 1 | tr -d ' ')
  case ${optimization:--O0} in
    -O0) problem "$name was compiled without optimization, where _FORTIFY_SOURCE checks nothing (it records: $line)" ;;
  esac
}

# check_command OBJECT NAME: the command Ninja compiles OBJECT with (from
# $commands, every command the library takes).
check_command() {
  local command fortify
  command=$(awk -v o=" -o $1 " 'index($0, o) && index($0, " -c ") { print; exit }' <<<"$commands")
  if [ -z "$command" ]; then
    problem "$2 has no compile command in $build"
    return
  fi
  fortify=$({ grep -oE '(^| )(-Wp,)?-[DU] ?_FORTIFY_SOURCE(=[^ ]*)?' <<<"$command" || true; } | tail -n 1 | sed 's/^ //')
  case $fortify in
    -D_FORTIFY_SOURCE=[2-9] | -Wp,-D_FORTIFY_SOURCE=[2-9] | "-D _FORTIFY_SOURCE="[2-9]) ;;
    *) problem "$2 was compiled without -D_FORTIFY_SOURCE=2 (${fortify:-no _FORTIFY_SOURCE})" ;;
  esac
}

if ! ninja -C "$build" -t query "$library" >/dev/null 2>&1; then
  problem "$build has no Ninja target $library"
  exit 0
fi

commands=$(ninja -C "$build" -t commands "$library")
objects=$(inputs explicit "$library")
while IFS= read -r object; do
  [ -n "$object" ] || continue
  if [[ "$object" != *.o ]]; then
    problem "$library is linked from $object, which is not an object file"
    continue
  fi
  check_recorded "$object" "$(recorded "$build/$object" | cut -f 2)"
  check_command "$object" "$object"
  checked=$((checked + 1))
done <<<"$objects"
direct=$checked
echo "objects linked directly: $direct"

archives=$(inputs implicit "$library" | { grep '\.a$' || true; } | sort -u)
while IFS= read -r archive; do
  [ -n "$archive" ] || continue
  members=$(inputs explicit "$archive" 2>/dev/null || true)
  if [ -z "$members" ]; then
    problem "$library is linked with $archive, which is not built here: its objects cannot be checked"
    continue
  fi
  # What the archive holds is what gets linked: the same objects, no others.
  if [ "$(ar t "$build/$archive" | sort)" != "$(sed 's|.*/||' <<<"$members" | sort)" ]; then
    problem "$archive holds other objects than the ones it is built from:" \
      "$(ar t "$build/$archive" | sort | tr '\n' ' ')"
  fi
  lines=$(recorded "$build/$archive")
  while IFS= read -r object; do
    member=${object##*/}
    check_recorded "$archive($member)" "$(awk -F '\t' -v m="$member" '$1 == m { print $2; exit }' <<<"$lines")"
    check_command "$object" "$archive($member)"
    checked=$((checked + 1))
  done <<<"$members"
  echo "objects from $archive: $(wc -l <<<"$members")"
done <<<"$archives"
if [ "$checked" -eq 0 ]; then
  problem "no objects found for $library in $build"
elif [ "$short" -eq 0 ]; then
  echo "objects checked: $checked, every one hardened (-fstack-protector-strong and an optimization level" \
    "recorded in it, -D_FORTIFY_SOURCE=2 in its compile command)"
else
  echo "objects checked: $checked; $short problem(s) above"
fi
