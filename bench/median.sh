# Sourced by the bench scripts: median_seconds COMMAND... runs the command
# $runs times (after WARM warm-up runs, default 0) with its output discarded
# and prints the median wall-clock time in seconds.
median_seconds() {
  local times=()
  for _ in $(seq "${WARM:-0}"); do "$@" >/dev/null 2>&1 || true; done
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    times+=($(( end - start )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.6f\n", a[int((NR+1)/2)] / 1e9}'
}
