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

from python_timing import DEFAULT_CLI, DEFAULT_CORPUS, best_of, corpus_files

import magpie


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("corpus", nargs="?", default=DEFAULT_CORPUS)
    p.add_argument("--times", type=int, default=20)
    p.add_argument("--cli", default=DEFAULT_CLI)
    a = p.parse_args()
    files = corpus_files(a.corpus) * a.times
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
