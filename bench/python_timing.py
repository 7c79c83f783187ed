"""What the Python benchmarks share: the corpus they read and how they time."""

from __future__ import annotations

import time
from pathlib import Path
from typing import Callable, List

PROJECT = Path(__file__).resolve().parents[1]
DEFAULT_CORPUS = str(PROJECT.parent / "shared" / "corpus")
DEFAULT_CLI = str(PROJECT / "build" / "magpie")


def corpus_files(corpus: str) -> List[str]:
    return sorted(str(f) for f in Path(corpus).rglob("*") if f.is_file())


def best_of(runs: int, fn: Callable[[], object]) -> float:
    """The shortest of runs timings of fn(), in seconds: the run least disturbed by the rest of the machine."""
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)
