#!/usr/bin/python3
"""magpie.identify against python-magic (Debian's python3-magic, over libmagic)
on the same inputs in one run, input by input.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_magic.py [CORPUS] [--repeat N]

For every file of the corpus: the best of N timings of identify(bytes) and
magic.from_buffer(bytes) (MIME and description), and of identify(path) and
magic.from_file(path); then the ratio (python-magic's time over magpie's) per
input, summarised, with the inputs where the ratio is lowest.
"""

from __future__ import annotations

import argparse
import os
import statistics
from pathlib import Path
from typing import List, Tuple

import magic
from python_timing import DEFAULT_CORPUS, best_of, corpus_files

import magpie


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("corpus", nargs="?", default=DEFAULT_CORPUS)
    p.add_argument("--repeat", type=int, default=15)
    a = p.parse_args()
    files = corpus_files(a.corpus)
    mime = magic.Magic(mime=True)
    text = magic.Magic()
    rows: List[Tuple[str, float, float, float, float, float, float]] = []
    for f in files:
        data = Path(f).read_bytes()
        name = os.path.basename(f)
        ours_buf = best_of(a.repeat, lambda: magpie.identify(data, name=name))
        mime_buf = best_of(a.repeat, lambda: mime.from_buffer(data))
        text_buf = best_of(a.repeat, lambda: text.from_buffer(data))
        ours_file = best_of(a.repeat, lambda: magpie.identify(f))
        mime_file = best_of(a.repeat, lambda: mime.from_file(f))
        text_file = best_of(a.repeat, lambda: text.from_file(f))
        rows.append((f, ours_buf, mime_buf, text_buf, ours_file, mime_file, text_file))

    def summary(label: str, ours: int, theirs: int) -> None:
        ratios = sorted(r[theirs] / r[ours] for r in rows)
        us = [r[ours] * 1e6 for r in rows]
        them = [r[theirs] * 1e6 for r in rows]
        under = sum(1 for x in ratios if x < 10)
        print(f"| {label} | {statistics.median(us):.1f} | {statistics.median(them):.1f} | "
              f"{statistics.median(ratios):.1f}x | {ratios[len(ratios) // 20]:.1f}x | {ratios[0]:.1f}x | "
              f"{under} of {len(ratios)} |")

    print(f"{len(rows)} inputs, best of {a.repeat} timings each\n")
    print("| comparison | magpie median us | python-magic median us | median ratio | 5th percentile | lowest | inputs under 10x |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    summary("identify(bytes) vs from_buffer(mime=True)", 1, 2)
    summary("identify(bytes) vs from_buffer()", 1, 3)
    summary("identify(path) vs from_file(mime=True)", 4, 5)
    summary("identify(path) vs from_file()", 4, 6)
    print("\nLowest ratios, identify(bytes) vs from_buffer(mime=True):")
    for r in sorted(rows, key=lambda r: r[2] / r[1])[:8]:
        print(f"  {r[2] / r[1]:6.1f}x  magpie {r[1] * 1e6:7.1f} us  python-magic {r[2] * 1e6:8.1f} us  "
              f"{os.path.getsize(r[0]):>9} bytes  {os.path.relpath(r[0], a.corpus)}")


if __name__ == "__main__":
    main()
