#!/usr/bin/env bash
# Builds the benchmark program as Release (-O2) in build-bench/ and runs it:
# converter throughput, the small exchange and the bulk transfers through the
# loaded library, and the peak memory of a large transfer, as one table.
#
#   scripts/bench.sh [--rounds N] [--calls N] [--only memory|small|bulk|converters] [--check]
#   scripts/bench.sh --against REF [--pairs N] [--rounds N]
#
# The terminal peer listens on 127.0.2.1:9004. The library writes its day log
# (/tmp/1C_log_YYYY-MM-DD.log) on every call, some thousands of lines a run.
#
# --against REF builds the converter benchmark of git revision REF (a branch,
# a tag, a commit) in a temporary folder beside this tree and runs both
# converter benchmarks in turn, N pairs (default 3), the one that goes first
# alternating, and prints this tree's speed against REF's for every converter
# of utils/ as the median of the pairs' ratios. Two runs made at different
# times differ by more than a real change does on a shared machine; runs that
# alternate in one go see the same load.
source "$(dirname "$0")/common.sh"

ensure_packages cmake g++ ninja-build

build_kvbench() {  # SOURCE BUILD
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DKV_BUILD_TESTS=OFF -DKV_BUILD_TOOLS=OFF -DKV_BUILD_BENCH=ON >/dev/null
  cmake --build "$2" -j "$JOBS" --target kvbench
}

BUILD="$ROOT/build-bench"

if [ "${1:-}" != --against ]; then
  say "Building kvbench (Release, -O2) in $BUILD"
  build_kvbench "$ROOT" "$BUILD"
  say "Running kvbench $*"
  exec "$BUILD/bench/kvbench" "$@"
fi

# ---- --against REF ----
REF=${2:?--against needs a git revision}
shift 2
PAIRS=3
ROUNDS=()
while (($#)); do
  case $1 in
    --pairs) PAIRS=${2:?--pairs needs a number}; shift 2 ;;
    --rounds) ROUNDS=(--rounds "${2:?--rounds needs a number}"); shift 2 ;;
    *) echo "bench.sh --against: unknown argument $1 (only --pairs N and --rounds N)" >&2; exit 2 ;;
  esac
done
[[ $PAIRS =~ ^[1-9][0-9]*$ ]] || { echo "bench.sh: --pairs wants a number above 0" >&2; exit 2; }
COMMIT=$(git -C "$ROOT" rev-parse --verify --quiet "$REF^{commit}") ||
  { echo "bench.sh: $REF is not a revision of this repository" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kvbench-against.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
say "Unpacking $REF ($COMMIT) into $WORK"
mkdir "$WORK/src"
git -C "$ROOT" archive "$COMMIT" | tar -x -C "$WORK/src"

say "Building kvbench (Release, -O2) of this tree in $BUILD"
build_kvbench "$ROOT" "$BUILD"
say "Building kvbench (Release, -O2) of $REF in $WORK/build"
build_kvbench "$WORK/src" "$WORK/build"

# One run: the GB/s of every row of utils' converters, as "KEY<TAB>GB/s" lines.
converter_speeds() {
  "$1" --only converters "${ROUNDS[@]}" | awk '
    /^[A-Za-z].* table text:/ { kind = $1 }
    /^  UTF-(8->UTF-16|16->UTF-8) (ours \(scan|U16String)/ && $(NF) == "GB/s" {
      what = $0; sub(/^  /, "", what); sub(/ +[0-9.]+ GB\/s *$/, "", what)
      printf "%s %s\t%s\n", kind, what, $(NF - 1)
    }'
}

for ((pair = 1; pair <= PAIRS; pair++)); do
  say "Pair $pair of $PAIRS"
  if ((pair % 2)); then order=(this ref); else order=(ref this); fi
  for side in "${order[@]}"; do
    if [ "$side" = this ]; then program="$BUILD/bench/kvbench"; else program="$WORK/build/bench/kvbench"; fi
    echo "  $side"
    converter_speeds "$program" | sed "s/^/$pair	$side	/" >>"$WORK/speeds"
  done
done

say "This tree against $REF: GB/s (medians of $PAIRS runs each), and this / $REF as the median of the pairs' ratios"
awk -F '\t' -v ref="$REF" '
  function median(list,    n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { speed[$1, $2, $3] = $4; if (!($3 in seen)) { seen[$3] = 1; rows[++count] = $3 } if ($1 > pairs) pairs = $1 }
  END {
    printf "%-48s %10s %10s %8s  %s\n", "converter", ref, "this", "ratio", "pair ratios"
    for (r = 1; r <= count; r++) {
      key = rows[r]; mine = theirs = ratios = ""
      for (p = 1; p <= pairs; p++) {
        if (!((p, "this", key) in speed) || !((p, "ref", key) in speed)) continue
        mine = mine " " speed[p, "this", key]; theirs = theirs " " speed[p, "ref", key]
        ratios = ratios " " sprintf("%.3f", speed[p, "this", key] / speed[p, "ref", key])
      }
      if (ratios == "") { printf "%-48s %s\n", key, "(missing in one of the two)"; continue }
      printf "%-48s %10.2f %10.2f %7.2fx %s\n", key, median(theirs), median(mine), median(ratios), ratios
    }
  }' "$WORK/speeds"
