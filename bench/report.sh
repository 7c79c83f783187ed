#!/usr/bin/env bash
# Time and peak memory of `magpie report` over a large JSON-lines file.
#
#   bench/report.sh [LINES]   (default 1000000)
#
# The lines are the sample corpus's own --json lines (with --hash sha256),
# repeated under distinct folder names until LINES are written, so formats,
# sizes and times have the corpus's mix. Uses build/magpie (or $MAGPIE).
# Prints wall time, user and system time and the peak resident set size,
# for one run and for the same lines split into two merged runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
magpie=${MAGPIE:-$root/build/magpie}
lines=${1:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$magpie" -r -q --json --hash sha256 "$root/../shared/corpus" > "$work/corpus.jsonl" || true
/usr/bin/python3 - "$work/corpus.jsonl" "$lines" "$work/big.jsonl" <<'PY'
import json, sys
src, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
base = [json.loads(l) for l in open(src, encoding="utf-8", errors="replace")]
with open(out, "w", encoding="utf-8") as f:
    i = 0
    while i < n:
        for rec in base:
            if i >= n:
                break
            r = dict(rec)
            if "path" in r:
                r["path"] = f"/shard{i // len(base)}" + r["path"]
            f.write(json.dumps(r, separators=(",", ":")) + "\n")
            i += 1
PY
size=$(du -h "$work/big.jsonl" | cut -f1)
echo "input: $lines lines, $size"
measure() {  # label, args...
  local label=$1
  shift
  /usr/bin/time -f "$label: %e s wall, %U s user, %S s system, %M KiB peak RSS" "$magpie" report -o "$work/out.html" "$@"
  echo "$label: page $(du -h "$work/out.html" | cut -f1)"
}
measure "one run" "$work/big.jsonl"
half=$(( lines / 2 ))
head -n "$half" "$work/big.jsonl" > "$work/a.jsonl"
tail -n +"$(( half / 2 ))" "$work/big.jsonl" > "$work/b.jsonl"   # overlapping by a quarter
measure "two runs merged" "$work/a.jsonl" "$work/b.jsonl"
