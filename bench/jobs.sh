#!/usr/bin/env bash
# Whole-process scan rate at every -j from 1 to the core count, and at the
# default, on two workloads:
#   tree    magpie -r over a tree of small files (TREE_FILES, default 200,000,
#           copied from the corpus samples under 4 KiB, 1,000 to a folder;
#           built once under $TREE_DIR, default /tmp/magpie-bench-tree)
#   corpus  magpie --files-from a list of the sample corpus ten times over
# Prints files per second, the median of RUNS runs (default 5), each workload
# with a warm cache. Writes to /dev/null, as a pipe reader that keeps up would.
#
#   bench/jobs.sh                  both workloads
#   bench/jobs.sh corpus           one of them
#   BIN=/path/to/magpie bench/jobs.sh
#
# Needs a build with -DMAGPIE_BUILD_BENCH=ON in build-bench/ (or $BUILD).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
bin=${BIN:-$build/magpie}
runs=${RUNS:-5}
tree=${TREE_DIR:-/tmp/magpie-bench-tree}
tree_files=${TREE_FILES:-200000}
cores=$(nproc)
corpus="$root/../shared/corpus"
which=${1:-all}

make_tree() {
  [ -f "$tree/.complete-$tree_files" ] && return
  rm -rf "$tree"
  /usr/bin/python3 - "$corpus" "$tree" "$tree_files" <<'EOF'
import os, sys
corpus, tree, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
samples = []
for base, _, names in os.walk(corpus):
    for n in sorted(names):
        p = os.path.join(base, n)
        if os.path.isfile(p) and os.path.getsize(p) < 4096:
            samples.append((n, open(p, 'rb').read()))
samples.sort()
for i in range(count):
    folder = os.path.join(tree, 'd%03d' % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(folder, exist_ok=True)
    name, data = samples[i % len(samples)]
    with open(os.path.join(folder, '%06d-%s' % (i, name)), 'wb') as f:
        f.write(data)
EOF
  touch "$tree/.complete-$tree_files"
}

. "$root/bench/median.sh"
WARM=${WARM:-1}  # each workload with a warm cache

sweep() {  # label files args...
  local label=$1 files=$2
  shift 2
  printf '%s: %s files, median of %s runs, %s cores, load %s\n' "$label" "$files" "$runs" "$cores" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  for j in $(seq 1 "$cores") default; do
    local flag=-j$j
    [ "$j" = default ] && flag=
    local s
    s=$(median_seconds "$bin" -q $flag "$@")
    awk -v l="${flag:-default}" -v s="$s" -v n="$files" 'BEGIN {printf "  %-8s %8.3f s %10.0f files/s\n", l, s, n / s}'
  done
}

if [ "$which" = all ] || [ "$which" = tree ]; then
  make_tree
  sweep "tree of small files" "$tree_files" -r "$tree"
fi
if [ "$which" = all ] || [ "$which" = corpus ]; then
  list=$(mktemp)
  trap 'rm -f "$list"' EXIT
  for _ in $(seq 10); do find "$corpus" -type f | sort; done > "$list"
  sweep "corpus ten times over" "$(wc -l < "$list")" --files-from "$list"
fi
