"""magpie.dask on clusters of worker processes on 127.0.0.1, against the command."""

from __future__ import annotations

import json
import logging
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Iterator, List

import pytest

pytest.importorskip("distributed", reason="Debian's python3-distributed (scripts/bootstrap installs it)")
pytest.importorskip("pandas", reason="Debian's python3-pandas")

from distributed import Client, LocalCluster  # noqa: E402

import magpie.dask  # noqa: E402
from conftest import cli_lines, run_cli, task_inputs  # noqa: E402

WORKERS = 3


@pytest.fixture(scope="module")
def client() -> Iterator[Client]:
    with LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR) as cluster, Client(cluster) as c:
        yield c


def lines_of(client: Client, roots: List[str], **options: object) -> List[str]:
    return [line for chunk, _ in magpie.dask.scan_lines(roots, client, **options) for line in chunk]  # type: ignore[arg-type]


@pytest.fixture()
def tree(tmp_path: Path) -> Path:
    """A folder with what a walk must get right: nesting, order, links, special files."""
    root = tmp_path / "tree"
    (root / "b-dir" / "deep" / "deeper").mkdir(parents=True)
    (root / "d-dir").mkdir()
    (root / "a-file.pdf").write_bytes(b"%PDF-1.4\n%%EOF\n")
    (root / "c-file.txt").write_text("between two folders\n")
    (root / "b-dir" / "deep" / "deeper" / "x.html").write_text("<html><body>hi</body></html>\n")
    (root / "b-dir" / "Z-upper").write_bytes(b"")
    (root / "d-dir" / "empty").write_bytes(b"")
    os.mkfifo(root / "e-fifo")
    os.symlink("b-dir", root / "f-link-to-folder")
    os.symlink("missing", root / "g-broken-link")
    os.symlink("../a-file.pdf", root / "d-dir" / "link-to-file")
    os.symlink("../b-dir", root / "d-dir" / "link-to-folder")
    (root / os.fsdecode(b"h-caf\xe9.txt")).write_text("latin-1 name\n")
    return root


def test_scan_of_the_corpus_ten_times_over_matches_the_command(client: Client, corpus: Path, tmp_path: Path) -> None:
    roots = [str(corpus)] * 10
    expected = cli_lines("-r", *roots)
    assert lines_of(client, roots, partition_size=500) == expected

    df = magpie.dask.scan(roots, client=client, partition_size=500)
    assert list(df.columns) == [*magpie._magpie.json_columns(), "size"]
    assert df.known_divisions and df.npartitions > 10
    assert df.loc[len(expected) - 1].compute()["path"].tolist() == [json.loads(expected[-1])["path"]]
    df.to_json(str(tmp_path / "out-*.jsonl"), orient="records", lines=True)
    rows = [json.loads(line) for f in sorted(tmp_path.glob("out-*.jsonl"), key=lambda p: int(p.stem[4:]))
            for line in f.read_text().splitlines()]
    assert len(rows) == len(expected)
    for row, line in zip(rows, expected):
        assert row.pop("size") == os.path.getsize(row["path"])
        assert {k: v for k, v in row.items() if v is not None} == json.loads(line)
    df.to_csv(str(tmp_path / "out-*.csv"), index=False)
    assert sum(len(f.read_text().splitlines()) - 1 for f in tmp_path.glob("out-*.csv")) == len(expected)


def test_scan_walks_as_the_command_walks(client: Client, tree: Path) -> None:
    roots = [str(tree), str(tree / "a-file.pdf"), str(tree / "missing"), str(tree / "f-link-to-folder")]
    for flags, recursive in ((["-r"], True), ([], False)):
        expected = run_cli("--json", *flags, *roots).stdout.splitlines()
        assert lines_of(client, roots, partition_size=2, recursive=recursive) == expected
    sizes = magpie.dask.scan(str(tree), client=client).compute()
    assert sizes.loc[sizes.path.str.endswith("a-file.pdf"), "size"].tolist() == [15]
    assert sizes["size"].isna().sum() == sizes["error"].notna().sum()


def test_members_come_as_the_command_member_lines_and_rows(client: Client, corpus: Path, tree: Path,
                                                           tmp_path: Path) -> None:
    roots = [str(corpus), str(tree)]
    expected = cli_lines("-z", "-r", *roots)
    assert lines_of(client, roots, partition_size=50, members=True) == expected
    out = tmp_path / "members.jsonl"
    address = client.scheduler.address  # type: ignore[union-attr]
    assert magpie.dask.main(["--scheduler", address, "-z", *roots, "--out", str(out)]) == 1  # the FIFO
    assert out.read_text(errors="surrogateescape").splitlines() == expected

    df = magpie.dask.scan(roots, client=client, partition_size=50, members=True)
    # The typed row names every column, in order.
    assert list(df.columns) == list(magpie.dask.ScanRow.__annotations__)
    assert (df.dtypes["depth"], df.dtypes["rest"]) == ("Int64", "boolean") and df.known_divisions
    frame = df.compute()
    files = frame[frame.depth.isna()]
    assert len(files) == sum('"parent"' not in line for line in expected)
    assert files.index.is_unique and frame.index.is_monotonic_increasing
    # An archive's members share its index, so .loc gives the file and its members.
    archive = next(i for i in files.index if (frame.index == i).sum() > 3)
    assert frame.loc[archive, "member"].iloc[1:].notna().all()
    rows = [{k: v for k, v in row.items() if v is not None}
            for row in json.loads(frame.to_json(orient="records", force_ascii=False))]
    assert len(rows) == len(expected)
    for row, line in zip(rows, expected):
        want = {k: v for k, v in json.loads(line).items() if v is not None}  # a rest record's member and size
        if "parent" not in want and "error" not in want:
            size = row.pop("size")
            if "\ufffd" not in row["path"]:  # a name that is not UTF-8 does not name the file in the line
                assert size == os.path.getsize(row["path"])
        assert row == want


def test_tasks_are_sent_a_bounded_share_of_a_large_tree(client: Client, tmp_path: Path) -> None:
    root = tmp_path / "wide"
    (root / "m-sub").mkdir(parents=True)
    for folder in (root, root / "m-sub"):
        for i in range(3000):
            (folder / f"file-{i:05}.txt").write_bytes(b"")
    plan = magpie.dask._Plan(client, [str(root)], True, 100)
    assert [n for _, _, n in plan.batches] == [100] * 60
    # No task carries a listing in its own arguments...
    sent = client.run_on_scheduler(task_inputs)
    assert max(size for size, _ in sent.values()) < 2048
    # ... nor depends on one: identification takes one batch of paths.
    lines = magpie.dask.scan_lines([str(root)], client, partition_size=100, window=8)
    next(lines)
    identifying = {k: deps for k, (_, deps) in client.run_on_scheduler(task_inputs).items()
                   if k.startswith("_identify_entries")}
    assert identifying and all(len(deps) == 1 and deps[0].startswith("_batch") for deps in identifying.values())
    assert sum(len(chunk) for chunk, _ in lines) == 6000 - 100


def test_a_worker_killed_during_a_scan_leaves_the_result_complete(client: Client, corpus: Path) -> None:
    roots = [str(corpus)] * 10
    expected = cli_lines("-r", *roots)
    got: List[str] = []
    killed = threading.Event()
    failure: List[BaseException] = []

    def consume() -> None:
        try:
            for chunk, _ in magpie.dask.scan_lines(roots, client, partition_size=20):
                got.extend(chunk)
                if not killed.is_set():
                    # Mid-scan: kill the worker that holds the most results
                    # (listings other tasks still need among them).
                    held = client.has_what()
                    victim = max(held, key=lambda w: len(held[w]))
                    pid = client.run(os.getpid, workers=[victim])[victim]
                    os.kill(pid, signal.SIGKILL)
                    killed.set()
        except BaseException as e:  # noqa: B902 - handed to the test thread
            failure.append(e)

    worker = threading.Thread(target=consume, daemon=True)
    worker.start()
    worker.join(timeout=120)
    assert not worker.is_alive(), "the scan did not finish within two minutes"
    assert not failure, failure
    assert killed.is_set() and got == expected  # every file, exactly once, in order


def _start(args: List[str], log: Path) -> subprocess.Popen[bytes]:
    with open(log, "wb") as out:
        return subprocess.Popen([sys.executable, "-m", *args], stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)


def _stop(process: subprocess.Popen[bytes]) -> None:
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=20)


def test_command_on_a_scheduler_and_workers_run_as_processes(corpus: Path, tree: Path, tmp_path: Path) -> None:
    info = tmp_path / "scheduler.json"
    scheduler = _start(["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                        "--scheduler-file", str(info)], tmp_path / "scheduler.log")
    workers = None
    try:
        deadline = time.monotonic() + 60
        while not info.exists() and time.monotonic() < deadline and scheduler.poll() is None:
            time.sleep(0.1)
        assert info.exists(), (tmp_path / "scheduler.log").read_text()
        address = json.loads(info.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        workers = _start(["distributed.cli.dask_worker", "--scheduler-file", str(info), "--host", "127.0.0.1",
                          "--nworkers", "2", "--nthreads", "1", "--no-dashboard"], tmp_path / "workers.log")
        with Client(address, timeout=60) as c:
            c.wait_for_workers(2, timeout=60)
        out = tmp_path / "results.jsonl"
        roots = [str(corpus), str(tree)]
        r = subprocess.run([sys.executable, "-m", "magpie.dask", "--scheduler", address, *roots, "--out", str(out),
                            "--partition-size", "100"], capture_output=True, text=True, timeout=180)
        expected = run_cli("--json", "-r", *roots)
        assert r.returncode == expected.returncode == 1, r.stderr  # the FIFO and the links are reported
        assert out.read_text(errors="surrogateescape") == expected.stdout
        assert sorted(r.stderr.splitlines()) == sorted(expected.stderr.splitlines())
    finally:
        if workers:
            _stop(workers)
        _stop(scheduler)
