#!/usr/bin/python3
"""A Dask scan with 1, 2, 4 and 8 local worker processes against the
single-process rate.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_dask.py [CORPUS] [--folders F] [--times N]

The scanned tree is made in a temporary folder: F sub-folders, each holding
symbolic links to every corpus file N times over (the page cache holds the
files, so the figures are identification and coordination, not the disk).
The single-process rate is identify_many(jobs=1) over the same files (listed
beforehand), and the command with -j1 -r over the tree; a scan is
magpie.dask.scan_lines over the tree, listing included, on a LocalCluster of
one-thread workers on 127.0.0.1 (started before the clock runs). Best of
three runs each.
"""

from __future__ import annotations

import argparse
import logging
import os
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import List

from distributed import Client, LocalCluster
from python_timing import DEFAULT_CLI, DEFAULT_CORPUS, best_of, corpus_files

import magpie
import magpie.dask


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("corpus", nargs="?", default=DEFAULT_CORPUS)
    p.add_argument("--folders", type=int, default=8)
    p.add_argument("--times", type=int, default=10)
    p.add_argument("--partition-size", type=int, default=2000)
    p.add_argument("--cli", default=DEFAULT_CLI)
    a = p.parse_args()
    corpus = corpus_files(a.corpus)
    tree = tempfile.mkdtemp(prefix="magpie-dask-bench-")
    try:
        for k in range(a.folders):
            folder = Path(tree) / f"part-{k:02d}"
            folder.mkdir()
            for i in range(a.times):
                for j, f in enumerate(corpus):
                    os.symlink(f, folder / f"{i:03d}-{j:04d}-{os.path.basename(f)}")
        run(a, tree)
    finally:
        shutil.rmtree(tree)


def run(a: argparse.Namespace, tree: str) -> None:
    roots = [tree]
    files: List[str] = [path for path, why in magpie._magpie.walk(roots) if why is None]
    n = len(files)

    def one_process() -> None:
        for r in magpie.identify_many(files, jobs=1):
            r.json()

    def command() -> None:
        subprocess.run([a.cli, "--json", "-q", "-j1", "-r", *roots], stdout=subprocess.DEVNULL, check=False)

    single = n / best_of(3, one_process)
    cli = n / best_of(3, command)
    print(f"{n} files ({a.folders} folders of {a.times} times the corpus), partitions of {a.partition_size}\n")
    print("| run | files/s | against one process |")
    print("|---|---:|---:|")
    print(f"| one process, identify_many(jobs=1) | {single:,.0f} | 1.00 |")
    print(f"| the command, -j1 -r | {cli:,.0f} | {cli / single:.2f} |")
    for workers in (1, 2, 4, 8):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR) as cluster, Client(cluster) as c:
            def scan() -> None:
                for lines, _ in magpie.dask.scan_lines(roots, c, partition_size=a.partition_size):
                    pass

            rate = n / best_of(3, scan)
            print(f"| Dask, {workers} worker process{'es' if workers > 1 else ''} | {rate:,.0f} | {rate / single:.2f} |")


if __name__ == "__main__":
    main()
