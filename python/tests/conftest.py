"""Shared fixtures: the command built beside the package, the sample corpus,
and the command's own JSON lines to compare with.

Run with Debian's interpreter (/usr/bin/python3), which has pytest, Dask and
python-magic; scripts/test puts the build's package first on the path.
"""

from __future__ import annotations

import json
import os
import pickle
import subprocess
from pathlib import Path
from typing import Any, Dict, List, Tuple

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MAGPIE_BUILD_DIR", ROOT / "build"))
CLI = Path(os.environ.get("MAGPIE_CLI", BUILD / "magpie"))
CORPUS = Path(os.environ.get("MAGPIE_CORPUS", ROOT.parent / "shared" / "corpus"))


def run_cli(*args: str, check: bool = False) -> subprocess.CompletedProcess[str]:
    r = subprocess.run([str(CLI), *args], capture_output=True, text=True, errors="surrogateescape", timeout=120)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def cli_lines(*args: str) -> List[str]:
    return run_cli("--json", *args).stdout.splitlines()


def corpus_files() -> List[str]:
    return [json.loads(line)["path"] for line in cli_lines("-r", str(CORPUS))]


@pytest.fixture(scope="session")
def corpus() -> Path:
    if not CORPUS.is_dir():
        pytest.skip(f"no sample corpus at {CORPUS}")
    return CORPUS


@pytest.fixture(scope="session")
def corpus_json(corpus: Path) -> Dict[str, dict]:
    """The command's JSON object for every corpus file, by path."""
    return {json.loads(line)["path"]: json.loads(line) for line in cli_lines("-r", str(corpus))}


@pytest.fixture(scope="session")
def corpus_lines(corpus: Path) -> List[str]:
    return cli_lines("-r", str(corpus))


def without_path(obj: dict) -> dict:
    return {k: v for k, v in obj.items() if k != "path"}


def _spec_bytes(spec: Any) -> int:
    """The bytes of a task's serialized function and arguments."""
    if isinstance(spec, (bytes, bytearray)):
        return len(spec)
    if isinstance(spec, memoryview):
        return spec.nbytes
    if isinstance(spec, dict):
        return sum(_spec_bytes(v) for v in spec.values())
    if isinstance(spec, (list, tuple)):
        return sum(_spec_bytes(v) for v in spec)
    if hasattr(spec, "frames"):  # distributed's Serialized
        return sum(_spec_bytes(f) for f in spec.frames)
    return len(pickle.dumps(spec))


def task_inputs(dask_scheduler: Any) -> Dict[str, Tuple[int, List[str]]]:
    """For client.run_on_scheduler: every task the scheduler holds, with the
    bytes of the graph that defines it and the keys it depends on."""
    return {ts.key: (_spec_bytes(ts.run_spec), [d.key for d in ts.dependencies])
            for ts in dask_scheduler.tasks.values()}
