"""Scans that outgrow one machine, on a Dask cluster.

Needs Dask's distributed scheduler and pandas (Debian: python3-distributed,
python3-pandas) on the client and on every worker, and magpie importable on
every worker. The files must be reachable under the same paths from every
worker (a shared or replicated file system): workers list and read them, the
client only plans and collects.

    from distributed import Client
    import magpie.dask

    client = Client("tcp://scheduler:8786")
    df = magpie.dask.scan(["/archive/2019", "/archive/2020"], client=client)
    df.groupby("name").size().compute()
    df.to_csv("formats-*.csv")

How the work is cut:

1. Each root is planned on a worker: its own files form one listing
   partition, each sub-folder another, so listing runs on many workers too.
2. Each listing partition is walked on a worker exactly as ``magpie -r``
   walks (names in byte order, links to folders not followed, special files
   reported, not read).
3. The listed files are identified partition_size at a time with
   identify_many() on the worker.

Order: the rows (and the lines of ``python -m magpie.dask``) come in the
order ``magpie --json -r ROOT...`` writes them: roots in the order given, each
walked in byte order of names, a folder's files where the folder falls. So
the output of a cluster and of one machine can be compared with diff.

Workers that die are Dask's to handle: every task is a pure function of the
paths it is given, so the scheduler runs a lost task again (on another
worker) and each file appears exactly once in the result.

From the shell::

    python3 -m magpie.dask --scheduler tcp://HOST:8786 ROOT... --out results.jsonl
"""

from __future__ import annotations

import argparse
import json
import os
import stat
import sys
from collections import deque
from typing import Deque, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union, cast

import dask
import dask.dataframe as dd
import pandas as pd
from distributed import Client, Future, get_client

from . import _magpie, identify_many

__all__ = ["scan", "scan_lines", "main", "DEFAULT_PARTITION_SIZE"]

DEFAULT_PARTITION_SIZE = 10_000

# A listing partition: paths to walk as the command walks a path named on
# its command line, each with the reason it is reported instead (or None).
Partition = List[Tuple[str, Optional[str]]]
Entry = Tuple[str, Optional[str]]  # a path, and why it is reported instead of read (or None)
Root = Union[str, "os.PathLike[str]"]
# A chunk's JSON lines, and the (path, reason) of every input in it that could not be read.
Lines = Tuple[List[str], List[Tuple[str, str]]]

# Marks a link to a folder met inside a walk: the command gives it no line
# and counts it in one note on standard error at the end.
_UNFOLLOWED_LINK = _magpie.UNFOLLOWED_REASON


def _plan_root(root: str, recursive: bool) -> List[Partition]:
    """Cuts one root into listing partitions, in the command's order: each
    sub-folder alone, the entries between sub-folders together."""
    if not recursive or not os.path.isdir(root):
        return [[(root, None)]]
    try:
        names = sorted(os.listdir(os.fsencode(root)))
    except OSError:
        return [[(root, None)]]  # the walk reports why, as the command does
    prefix = root if root.endswith("/") else root + "/"
    plan: List[Partition] = []
    loose: Partition = []
    for name in names:
        path = prefix + os.fsdecode(name)
        try:
            mode = os.lstat(path).st_mode
        except OSError:
            mode = 0  # gone since the listing: the walk reports it
        if stat.S_ISDIR(mode):
            if loose:
                plan.append(loose)
                loose = []
            plan.append([(path, None)])
        elif stat.S_ISLNK(mode) and os.path.isdir(path):
            # Named directly, the walk would follow this link; inside the
            # root's walk the command does not.
            loose.append((path, _UNFOLLOWED_LINK))
        else:
            loose.append((path, None))
    if loose:
        plan.append(loose)
    return plan


def _list_partition(partition: Partition, recursive: bool) -> List[Entry]:
    entries: List[Entry] = []
    for path, why in partition:
        if why is None:
            entries.extend(_magpie.walk([path], recursive))
        else:
            entries.append((path, why))
    return entries


def _identify_entries(entries: Sequence[Entry], lo: int, hi: int, jobs: int) -> Lines:
    """The command's JSON lines for entries[lo:hi], in order."""
    chunk = entries[lo:hi]
    results = identify_many([path for path, why in chunk if why is None], jobs)
    lines: List[str] = []
    failed: List[Tuple[str, str]] = []
    for path, why in chunk:
        if why is None:
            r = next(results)
            lines.append(r.json())
            if r.error is not None:
                failed.append((path, r.error))
        elif why == _UNFOLLOWED_LINK:
            failed.append((path, why))
        else:
            lines.append(_magpie.error_line(path, why))
            failed.append((path, why))
    return lines, failed


def _size(path: str) -> Optional[int]:
    try:
        return os.stat(path).st_size
    except OSError:
        return None


def _columns() -> Dict[str, str]:
    types = {"id": "Int64", "status": "Int64", "damaged": "boolean", "extension_mismatch": "boolean"}
    columns = {c: types.get(c, "object") for c in _magpie.json_columns()}
    columns["size"] = "Int64"
    return columns


def _frame(lines: List[str], entries: Sequence[Entry], columns: Dict[str, str], first: int) -> pd.DataFrame:
    """The rows of lines, indexed by their place in the whole scan from first on."""
    rows = [json.loads(line) for line in lines]
    # Sizes come from the paths themselves: a JSON line's path has names
    # that are not UTF-8 replaced. Links to folders the walk passed over
    # have no line.
    with_lines = [entry for entry in entries if entry[1] != _UNFOLLOWED_LINK]
    for row, entry in zip(rows, with_lines):
        row["size"] = _size(entry[0]) if "error" not in row else None
    frame = pd.DataFrame.from_records(rows, columns=list(columns))
    frame.index = pd.RangeIndex(first, first + len(rows))
    return frame.astype(columns)


def _frame_of_chunk(
    entries: Sequence[Entry], lo: int, hi: int, jobs: int, columns: Dict[str, str], first: int
) -> pd.DataFrame:
    return _frame(_identify_entries(entries, lo, hi, jobs)[0], entries[lo:hi], columns, first)


class _Plan:
    """The listing of every root, held on the workers as futures."""

    def __init__(self, client: Client, roots: Iterable[Root], recursive: bool, partition_size: int) -> None:
        if partition_size < 1:
            raise ValueError("partition_size must be at least 1")
        names = [os.fspath(r) for r in roots]
        if any(n == "-" for n in names):
            raise ValueError('"-" (standard input) cannot be scanned on a cluster')
        plans = client.gather(client.map(_plan_root, names, recursive=recursive, pure=False))
        partitions = [p for plan in plans for p in plan]
        self.listings: List[Future] = client.map(_list_partition, partitions, recursive=recursive, pure=False)
        counts = client.gather(client.map(len, self.listings))
        # (listing, lo, hi) for each identification task, in output order
        self.chunks: List[Tuple[Future, int, int]] = [
            (listing, lo, min(lo + partition_size, n))
            for listing, n in zip(self.listings, counts)
            for lo in range(0, n, partition_size)
        ]


def _client(client: Optional[Client]) -> Client:
    return client if client is not None else get_client()


def scan(
    paths_or_roots: Union[Root, Iterable[Root]],
    client: Optional[Client] = None,
    partition_size: int = DEFAULT_PARTITION_SIZE,
    recursive: bool = True,
    members: bool = False,
    jobs: int = 1,
) -> dd.DataFrame:
    """Identify every file under the roots on the cluster; a Dask DataFrame.

    The columns are those of the command's JSON lines (path, id, name, mime,
    status, family, container, damaged, extension_mismatch, error) plus size
    (bytes, from stat; missing for inputs that could not be read). Rows come
    in the order of ``magpie --json -r``; each DataFrame partition holds up
    to partition_size files. Listing happens now (on the workers);
    identification when the DataFrame is computed or written (to_csv,
    to_json, to_parquet where pyarrow is installed).

    client defaults to the current distributed client. jobs is the number of
    threads identify_many() uses inside one task (the worker's own threads
    already run several tasks at once). members=True raises
    NotImplementedError: the cluster scan does not walk members yet.
    """
    if members:
        raise NotImplementedError(
            "scan(members=True): the cluster scan does not walk archive and container members yet; "
            "magpie.identify(path, members=True) does"
        )
    roots = [paths_or_roots] if isinstance(paths_or_roots, (str, os.PathLike)) else list(paths_or_roots)
    plan = _Plan(_client(client), roots, recursive, partition_size)
    columns = _columns()
    meta = _frame([], [], columns, 0)
    if not plan.chunks:
        return dd.from_pandas(meta, npartitions=1)
    # Rows are numbered in the command's order across the whole scan, so the
    # partitions' divisions are known.
    parts, firsts, first = [], [], 0
    for listing, lo, hi in plan.chunks:
        parts.append(dask.delayed(_frame_of_chunk)(listing, lo, hi, jobs, columns, first))
        firsts.append(first)
        first += hi - lo
    divisions = (*firsts, first - 1)
    return cast(dd.DataFrame, dd.from_delayed(parts, meta=meta, divisions=divisions, verify_meta=False))


def scan_lines(
    roots: Iterable[Root],
    client: Optional[Client] = None,
    partition_size: int = DEFAULT_PARTITION_SIZE,
    recursive: bool = True,
    jobs: int = 1,
    window: Optional[int] = None,
) -> Iterator[Lines]:
    """The JSON lines ``magpie --json -r ROOT...`` writes for the roots,
    identified on the cluster, in the command's order.

    At most window identification tasks run ahead of the line being
    handed out (default: four per worker thread), so the results held on
    the cluster stay bounded however many files there are. Each item is a
    chunk's lines with the (path, reason) of its inputs that could not be read,
    and of the links to folders the walk passed over (which have no line, as in
    the command, and the reason "symbolic link to a folder, not followed").
    """
    c = _client(client)
    plan = _Plan(c, roots, recursive, partition_size)
    if window is None:
        window = 4 * max(1, sum(c.nthreads().values()))
    pending: Deque[Future] = deque()
    chunks = iter(plan.chunks)
    for listing, lo, hi in chunks:
        pending.append(c.submit(_identify_entries, listing, lo, hi, jobs, pure=False))
        if len(pending) >= window:
            break
    while pending:
        future = pending.popleft()
        lines, failed = future.result()
        future.release()
        for listing, lo, hi in chunks:
            pending.append(c.submit(_identify_entries, listing, lo, hi, jobs, pure=False))
            break
        yield lines, failed


def _arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog="python3 -m magpie.dask",
        description="Identify every file under ROOTs on a Dask cluster; write the JSON lines "
        "`magpie --json -r ROOT...` writes, in the same order.",
    )
    p.add_argument("roots", nargs="+", metavar="ROOT", help="files or folders, as every worker sees them")
    p.add_argument("--scheduler", required=True, metavar="ADDRESS", help="the scheduler, e.g. tcp://HOST:8786")
    p.add_argument("--out", required=True, metavar="FILE", help="where the JSON lines go (- for standard output)")
    p.add_argument("--partition-size", type=int, default=DEFAULT_PARTITION_SIZE, metavar="N",
                   help=f"files identified per task (default {DEFAULT_PARTITION_SIZE})")
    p.add_argument("--jobs", type=int, default=1, metavar="N", help="threads per task (default 1)")
    p.add_argument("--no-recursive", dest="recursive", action="store_false",
                   help="report folders instead of walking them, as the command does without -r")
    return p.parse_args(argv)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """``python3 -m magpie.dask``: exit status 0 when every input was read, 1 when any was not."""
    args = _arguments(argv)
    failed = 0
    unfollowed = 0
    with Client(args.scheduler) as client:
        out = sys.stdout if args.out == "-" else open(args.out, "w", encoding="utf-8", errors="surrogateescape")
        try:
            for lines, failures in scan_lines(args.roots, client, args.partition_size, args.recursive, args.jobs):
                for line in lines:
                    out.write(line + "\n")
                for path, why in failures:
                    if why == _UNFOLLOWED_LINK:
                        unfollowed += 1
                        continue
                    print(f"magpie: {path}: {why}", file=sys.stderr)
                    failed += 1
        finally:
            if out is not sys.stdout:
                out.close()
    if unfollowed:
        what = "link to a folder" if unfollowed == 1 else "links to folders"
        print(f"magpie: {unfollowed} symbolic {what} not followed (--follow follows them, -v lists them)",
              file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    # Run through the package's module, so tasks refer to magpie.dask's
    # functions by name rather than to this script's copies.
    from magpie.dask import main as _main

    sys.exit(_main())
