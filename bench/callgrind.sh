#!/usr/bin/env bash
# Instructions per identification, counted by callgrind, for fixed inputs:
# the unclaimed random and text 4 KiB buffers and a few corpus files. Only a
# second identification of the input is counted (not start-up, the reading
# of the file, or the first call's symbol binding and parser set-up), so the
# figures are stable from run to run on a busy machine.
#
#   bench/callgrind.sh [INPUT...]   (INPUT: random-4k, text-4k or a path)
#   TOP=15 bench/callgrind.sh random-4k   also lists the costliest functions
#
# Needs valgrind and a build with -DMAGPIE_BUILD_BENCH=ON in build-bench/ (or $BUILD).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
corpus=$root/../shared/corpus
top=${TOP:-0}
if [ $# -eq 0 ]; then
  set -- random-4k text-4k \
    "$corpus/file-tests/pdf/mailman-admin.pdf" \
    "$corpus/magika/basic/docx/doc.docx" \
    "$corpus/file-tests/pptx/presentation.pptx" \
    "$corpus/magika/basic/jpeg/magika_test.jpg" \
    "$corpus/magika/basic/html/doc.html" \
    "$corpus/magika/basic/python/code.py" \
    "$corpus/magika/basic/txt/lorem-big.txt"
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%14s %6s  %s\n' instructions id input
for input in "$@"; do
  [ "$input" = random-4k ] || [ "$input" = text-4k ] || [ -f "$input" ] || { echo "skipped: $input" >&2; continue; }
  id=$(valgrind --tool=callgrind --callgrind-out-file="$out/cg" --toggle-collect=counted_identify \
         "$build/bench/identify_once" "$input" 2>"$out/log")
  ir=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$out/log")
  [ -n "$ir" ] || ir=$(sed -n 's/.*I *refs: *\([0-9,]*\).*/\1/p' "$out/log" | tr -d ,)
  printf '%14s %6s  %s\n' "$ir" "$id" "${input#"$corpus/"}"
  if [ "$top" -gt 0 ]; then
    callgrind_annotate --inclusive=no "$out/cg" 2>/dev/null | sed -n '/file:function/,$p' | sed -n "3,$((top + 2))p" | cut -c1-140
  fi
done
