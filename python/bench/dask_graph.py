"""How much a cluster scan sends its tasks, for one wide tree, with this
magpie.dask and, optionally, an earlier one (a copy of its dask.py).

    /usr/bin/python3 python/bench/dask_graph.py [--files N] [--before OLD_DASK.py]

Builds a tree of N empty files under a temporary folder (a third loose in the
root, a third in one sub-folder, a third in small sub-folders), scans it on a
local cluster of worker processes on 127.0.0.1 with every identification task
submitted at once, and prints, per version: the bytes of the graph the
scheduler holds (every task's function and arguments), the largest task in
it, and what identification tasks receive from other tasks (the largest and
the sum). Run by hand; the figures go to the lead for the benchmark notes.
"""

from __future__ import annotations

import argparse
import importlib
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List, Tuple

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from conftest import task_inputs  # noqa: E402


def build_tree(root: Path, files: int) -> None:
    third = max(1, files // 3)
    small = 1000
    folders: List[Tuple[Path, int]] = [(root, third), (root / "m-one-large", third)]
    folders += [(root / f"s-{i:04}", small) for i in range(max(1, (files - 2 * third) // small))]
    for folder, count in folders:
        folder.mkdir(parents=True, exist_ok=True)
        for i in range(count):
            (folder / f"f-{i:07}").touch()


def identification_inputs(dask_scheduler: Any) -> List[int]:
    return [sum(max(0, d.nbytes) for d in ts.dependencies)
            for ts in dask_scheduler.tasks.values() if ts.key.startswith("_identify_entries")]


def measure(module: str, root: Path, partition_size: int) -> Dict[str, float]:
    from distributed import Client, LocalCluster

    dask_scan = importlib.import_module(module)
    with LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR) as cluster, Client(cluster) as c:
        start = time.monotonic()
        lines = dask_scan.scan_lines([str(root)], c, partition_size, True, 1, 1 << 30)
        first, _ = next(lines)
        graph = c.run_on_scheduler(task_inputs)
        received = c.run_on_scheduler(identification_inputs)
        count = len(first) + sum(len(chunk) for chunk, _ in lines)
        return {
            "lines": count,
            "tasks": len(graph),
            "graph kB": sum(size for size, _ in graph.values()) / 1e3,
            "largest task kB": max(size for size, _ in graph.values()) / 1e3,
            "identification tasks": len(received),
            "largest input kB": max(received) / 1e3,
            "inputs MB": sum(received) / 1e6,
            "seconds": time.monotonic() - start,
        }


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--files", type=int, default=300_000)
    p.add_argument("--partition-size", type=int, default=10_000)
    p.add_argument("--before", metavar="DASK_PY", help="an earlier magpie/dask.py to measure beside this one")
    args = p.parse_args()
    work = Path(tempfile.mkdtemp(prefix="magpie-dask-graph-"))
    try:
        versions = {"now": "magpie.dask"}
        if args.before and "MAGPIE_BENCH_BEFORE" not in os.environ:
            import magpie

            # A copy of the package with the earlier module beside the
            # current one, first on the path of a fresh interpreter and of
            # its workers, which import both by name.
            package = work / "package"
            shutil.copytree(Path(magpie.__file__).parent, package / "magpie")
            shutil.copy(args.before, package / "magpie" / "dask_before.py")
            env = dict(os.environ, MAGPIE_BENCH_BEFORE="1",
                       PYTHONPATH=os.pathsep.join([str(package), os.environ.get("PYTHONPATH", "")]))
            return subprocess.run([sys.executable, __file__, *sys.argv[1:]], env=env).returncode
        if args.before:
            versions = {"before": "magpie.dask_before", **versions}
        tree = work / "tree"
        t = time.monotonic()
        build_tree(tree, args.files)
        print(f"tree of {args.files} files built in {time.monotonic() - t:.1f} s", flush=True)
        for label, module in versions.items():
            figures = measure(module, tree, args.partition_size)
            print(label + ": " + ", ".join(f"{k} {v:.1f}" if isinstance(v, float) else f"{k} {v}"
                                           for k, v in figures.items()), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
