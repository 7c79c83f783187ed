#!/usr/bin/python3
"""identify_many against the command: files per second over the same list.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_many.py [CORPUS] [--times N] [--cli build/magpie]

The list is every corpus file, N times over (the page cache holds them all,
so both sides measure identification, not the disk). The command reads the
list with --files-from and writes JSON lines to /dev/null; identify_many
renders each result's JSON line too, so both do the same work. Best of three
runs each, at 1 thread and at every core.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import tempfile
import time
from pathlib import Path

import magpie


def best_of(runs: int, fn) -> float:  # type: ignore[no-untyped-def]
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main() -> None:
    here = Path(__file__).resolve().parents[1]
    p = argparse.ArgumentParser()
    p.add_argument("corpus", nargs="?", default=str(here.parent / "shared" / "corpus"))
    p.add_argument("--times", type=int, default=20)
    p.add_argument("--cli", default=str(here / "build" / "magpie"))
    a = p.parse_args()
    files = sorted(str(f) for f in Path(a.corpus).rglob("*") if f.is_file()) * a.times
    with tempfile.NamedTemporaryFile("w", suffix=".list", delete=False) as lst:
        lst.write("\n".join(files) + "\n")
    cores = os.cpu_count() or 1
    print(f"{len(files)} files ({a.times} times the corpus), {cores} cores\n")
    print("| threads | command files/s | identify_many files/s | identify_many / command |")
    print("|---:|---:|---:|---:|")
    try:
        for jobs in sorted({1, 4, cores}):
            def command() -> None:
                subprocess.run([a.cli, "--json", "-q", "-j", str(jobs), "--files-from", lst.name],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

            def many() -> None:
                for r in magpie.identify_many(files, jobs=jobs):
                    r.json()

            c = len(files) / best_of(3, command)
            m = len(files) / best_of(3, many)
            print(f"| {jobs} | {c:,.0f} | {m:,.0f} | {m / c:.2f} |")
    finally:
        os.unlink(lst.name)


if __name__ == "__main__":
    main()
