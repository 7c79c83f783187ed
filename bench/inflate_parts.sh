#!/usr/bin/env bash
# Instructions per member for the small-member inflater and libdeflate,
# counted by callgrind, for the deflated members of up to the small
# inflater's size limit in the given ZIP files (by default a pptx, a docx,
# an xlsx and an odt of the sample corpus).
#
#   bench/inflate_parts.sh [ZIP...]
#
# Needs valgrind and a build with -DMAGPIE_BUILD_BENCH=ON in build-bench/ (or $BUILD).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
corpus=$root/../shared/corpus
limit=4096
if [ $# -eq 0 ]; then
  set -- "$corpus/file-tests/pptx/presentation.pptx" "$corpus/magika/basic/docx/doc.docx" \
    "$corpus/file-tests/xlsx/calculation.xlsx" "$corpus/magika/basic/odt/magika_test.odt"
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() {  # count FUNCTION FILE INDEX
  valgrind --tool=callgrind --callgrind-out-file="$out/cg" --toggle-collect="$1" \
    "$build/bench/inflate_once" "$2" "$3" >/dev/null 2>"$out/log"
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$out/log"
}
printf '%10s %10s %7s %7s  %s\n' small libdeflate packed size member
for zip in "$@"; do
  [ -f "$zip" ] || { echo "skipped: $zip" >&2; continue; }
  while IFS=$'\t' read -r index packed size name; do
    [ "$size" -le "$limit" ] || continue
    verdict=$("$build/bench/inflate_once" "$zip" "$index")
    [ "$verdict" = "inflated same" ] || { echo "$name: $verdict" >&2; continue; }
    printf '%10s %10s %7s %7s  %s\n' "$(count counted_small "$zip" "$index")" \
      "$(count counted_libdeflate "$zip" "$index")" "$packed" "$size" "${zip##*/}:$name"
  done < <("$build/bench/inflate_once" "$zip")
done
