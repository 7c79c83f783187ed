#!/usr/bin/env bash
# Speed of `magpie serve` on loopback, measured with wrk: requests per
# second, p50 and p99 latency and server CPU per request, for small inputs
# (a 4 KiB text, a PNG, a docx) with many connections, at several --threads
# counts; and the command's own per-file rate (one process per file) for
# comparison.
#
#   bench/serve.sh                     threads 1 2 4 8, 64 connections, 5 s each
#   THREADS="1 4" CONNECTIONS=128 DURATION=10 bench/serve.sh
#
# Uses build/magpie (or $MAGPIE). wrk runs on its own cores-worth of threads
# (WRK_THREADS, default 4), so the figures are of one machine, shared.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
magpie=${MAGPIE:-$root/build/magpie}
threads_list=${THREADS:-"1 2 4 8"}
connections=${CONNECTIONS:-64}
duration=${DURATION:-5}
wrk_threads=${WRK_THREADS:-4}
corpus=$root/../shared/corpus
work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The inputs: name, file.
head -c 4096 /usr/share/common-licenses/GPL-3 > "$work/text.txt"
cp "$corpus/magika/mitra/png/png.png" "$work/image.png"
cp "$corpus/file-tests/docx/word_document.docx" "$work/report.docx"
inputs="text.txt image.png report.docx"

cat > "$work/post.lua" <<'LUA'
local f = assert(io.open(os.getenv("BODY"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.path = "/identify?name=" .. os.getenv("NAME")
wrk.headers["Content-Type"] = "application/octet-stream"
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %.1f %.1f %.1f %d\n", summary.requests,
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The identification histogram's sum and count: the library's own share.
identify_totals() {
  curl -s "http://127.0.0.1:$1/metrics" |
    awk '/^magpie_identification_seconds_sum/ {s=$2} /^magpie_identification_seconds_count/ {c=$2} END {print s, c}'
}
hz=$(getconf CLK_TCK)

printf '%-8s %-12s %10s %9s %9s %12s %12s %7s\n' threads input "req/s" "p50 us" "p99 us" "cpu us/req" "identify us" errors
for t in $threads_list; do
  "$magpie" serve --listen 127.0.0.1:0 --threads "$t" 2>"$work/log" &
  server=$!
  for _ in $(seq 100); do grep -q listening "$work/log" && break; sleep 0.05; done
  port=$(sed -n 's/.*listening: 127.0.0.1:\([0-9]*\).*/\1/p' "$work/log" | head -1)
  for name in $inputs; do
    read -r sum0 count0 <<< "$(identify_totals "$port")"
    before=$(cpu_ticks "$server")
    out=$(BODY="$work/$name" NAME="$name" wrk -t "$wrk_threads" -c "$connections" -d "${duration}s" \
          -s "$work/post.lua" "http://127.0.0.1:$port" | grep '^RESULT')
    after=$(cpu_ticks "$server")
    read -r sum1 count1 <<< "$(identify_totals "$port")"
    read -r _ requests rps p50 p99 errors <<< "$out"
    awk -v t="$t" -v n="$name" -v rps="$rps" -v p50="$p50" -v p99="$p99" -v e="$errors" \
        -v cpu=$(( after - before )) -v hz="$hz" -v req="$requests" \
        -v s0="$sum0" -v s1="$sum1" -v c0="$count0" -v c1="$count1" \
        'BEGIN {printf "%-8s %-12s %10.0f %9.0f %9.0f %12.1f %12.1f %7d\n", t, n, rps, p50, p99,
                cpu / hz * 1e6 / req, (s1 - s0) * 1e6 / (c1 - c0), e}'
  done
  kill "$server"; wait "$server" 2>/dev/null || true; server=
done

# The command, one process per file, for the same inputs.
echo
for name in $inputs; do
  start=$(date +%s%N)
  for _ in $(seq 200); do "$magpie" -b "$work/$name" >/dev/null; done
  end=$(date +%s%N)
  awk -v n="$name" -v ns=$(( end - start )) 'BEGIN {printf "magpie -b %-12s %8.0f files/s (one process each)\n", n, 200 / (ns / 1e9)}'
done
