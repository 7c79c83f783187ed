#!/usr/bin/env bash
# Whole-process scan speed over one file list: magpie -j1, magpie -jN,
# file -b, and a floor that only opens each file, reads its head (what the
# command reads: the first 64 KiB, or the whole of a smaller file) and closes
# it, on one thread and on N threads. Prints files per second (median of
# several runs), the ratios to the floor of the same thread count, and the
# machine's load before and after (other work on the machine moves every
# figure).
#
#   bench/cli.sh [LIST]   (default: every file of the sample corpus)
#   REPEAT=10 bench/cli.sh   the list ten times over, long enough for threads to pay
#
# Needs a build with -DMAGPIE_BUILD_BENCH=ON in build-bench/ (or $BUILD).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
runs=${RUNS:-7}
repeat=${REPEAT:-1}
given=${1:-}
list=$(mktemp)
trap 'rm -f "$list"' EXIT
for _ in $(seq "$repeat"); do
  if [ -n "$given" ]; then cat "$given"; else find "$root/../shared/corpus" -type f | sort; fi
done > "$list"
files=$(wc -l < "$list")
cores=$(nproc)

. "$root/bench/median.sh"

floor=$(median_seconds "$build/bench/read_floor" -f "$list")
parallel_floor=$(median_seconds "$build/bench/read_floor" -j "$cores" -f "$list")
report() {  # label seconds [floor]
  awk -v l="$1" -v s="$2" -v f="${3:-$floor}" -v n="$files" \
    'BEGIN {printf "%-22s %10.0f files/s  %6.2fx floor time\n", l, n / s, s / f}'
}
echo "$files files, median of $runs runs, $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
report "floor (open+read head)" "$floor"
report "floor -j$cores" "$parallel_floor" "$parallel_floor"
report "magpie -j1" "$(median_seconds "$build/magpie" -j1 -q --files-from "$list")"
report "magpie -j$cores" "$(median_seconds "$build/magpie" -j"$cores" -q --files-from "$list")" "$parallel_floor"
if command -v file >/dev/null; then
  report "file -b" "$(median_seconds sh -c "xargs -d '\n' file -b < '$list'")"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
