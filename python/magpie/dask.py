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

1. Each root is planned on a worker: each sub-folder is a listing unit of
   its own, and so is each run of the root's own entries between two
   sub-folders, so listing runs on many workers too. The runs stay on the
   workers; the client learns only the sub-folders' paths.
2. Each unit is walked on a worker exactly as ``magpie -r`` walks (names in
   byte order, links to folders not followed, special files reported, not
   read), and its listing is cut into batches of partition_size paths where
   it lies.
3. Each batch is identified with identify_many() on a worker (and its
   members walked with members=True). A task is sent a root, a path, or one
   batch: never a whole listing, so the graph and what each task receives
   stay bounded for trees of millions of files.

Order: the rows (and the lines of ``python -m magpie.dask``) come in the
order ``magpie --json -r ROOT...`` writes them: roots in the order given, each
walked in byte order of names, a folder's files where the folder falls. So
the output of a cluster and of one machine can be compared with diff.

Workers that die are Dask's to handle: every task is a pure function of the
paths it is given, so the scheduler runs a lost task again (on another
worker) and each file appears exactly once in the result.

From the shell::

    python3 -m magpie.dask --scheduler tcp://HOST:8786 ROOT... --out results.jsonl

(with -z, the lines of ``magpie -z --json -r ROOT...``: every member too).
"""

from __future__ import annotations

import argparse
import json
import os
import stat
import sys
from collections import deque
from typing import Deque, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, TypedDict, Union, cast

import dask
import dask.dataframe as dd
import pandas as pd
from distributed import Client, Future, get_client

from . import _magpie, identify_many

__all__ = ["scan", "scan_lines", "main", "ScanRow", "DEFAULT_PARTITION_SIZE"]

DEFAULT_PARTITION_SIZE = 10_000

Entry = Tuple[str, Optional[str]]  # a path, and why it is reported instead of read (or None)
# Paths to walk as the command walks a path named on its command line, each
# with the reason it is reported instead (or None).
Partition = List[Entry]
# One unit of a root's listing: a path to walk on its own (a sub-folder, or
# the root itself when it is not walked), or a run of the root's own entries
# between two sub-folders.
Unit = Union[str, Partition]
Root = Union[str, "os.PathLike[str]"]
# A chunk's JSON lines, and the (path, reason) of every input in it that could not be read.
Lines = Tuple[List[str], List[Tuple[str, str]]]
# The lines of each input of a chunk that has any ([its own, its members'...]),
# by its place in the chunk.
Answered = List[Tuple[int, List[str]]]

# Marks a link to a folder met inside a walk: the command gives it no line
# and counts it in one note on standard error at the end.
_UNFOLLOWED_LINK = _magpie.UNFOLLOWED_REASON


class ScanRow(TypedDict, total=False):
    """One row of scan()'s DataFrame, as a record (df.to_dict("records")).

    An input's row has the keys of its ``magpie --json`` line and size; with
    members=True its members' rows follow it, with the keys of their
    ``magpie -z --json`` lines. A key a row does not have is missing (NA in
    the DataFrame): path on a member's row, parent on an input's, and so on.
    """

    path: str  # the input (as the command writes it: a name that is not UTF-8 has U+FFFD)
    path_b64: str  # the path's bytes in base64, when it is not UTF-8
    id: int  # the 16-bit type ID (pandas Int64)
    name: str
    mime: str
    status: int  # 0, 10 (empty) or 65535 (unreadable) (Int64)
    family: str
    container: str
    damaged: bool  # (pandas boolean)
    extension_mismatch: bool  # NA when it cannot be judged (boolean)
    error: str  # why the input could not be read
    size: int  # bytes: from stat for an input, as walked for a member (Int64)
    parent: List[str]  # a member's parents, outermost (the input) first
    member: str  # the member's name inside its parent; NA on a rest record
    depth: int  # 1 for a member of the input itself (Int64)
    member_status: str  # "truncated", "encrypted", ...; missing when "ok"
    rest: bool  # a record for the rest of a parent that was not walked (boolean)


def _plan_root(root: str, recursive: bool) -> List[Unit]:
    """Cuts one root into listing units, in the command's order: each
    sub-folder alone, the entries between sub-folders together."""
    if not recursive or not os.path.isdir(root):
        return [root]
    try:
        names = sorted(os.listdir(os.fsencode(root)))
    except OSError:
        return [root]  # the walk reports why, as the command does
    prefix = root if root.endswith("/") else root + "/"
    plan: List[Unit] = []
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
            plan.append(path)
        elif stat.S_ISLNK(mode) and os.path.isdir(path):
            # Named directly, the walk would follow this link; inside the
            # root's walk the command does not.
            loose.append((path, _UNFOLLOWED_LINK))
        else:
            loose.append((path, None))
    if loose:
        plan.append(loose)
    return plan


def _shape(plan: List[Unit]) -> List[Optional[str]]:
    """What the client needs of a plan: the path of each unit walked on its
    own, None for a run (whose entries stay on the workers)."""
    return [unit if isinstance(unit, str) else None for unit in plan]


def _list_path(path: str, recursive: bool) -> List[Entry]:
    return _magpie.walk([path], recursive)


def _list_run(plan: List[Unit], k: int, recursive: bool) -> List[Entry]:
    entries: List[Entry] = []
    for path, why in cast(Partition, plan[k]):
        if why is None:
            entries.extend(_magpie.walk([path], recursive))
        else:
            entries.append((path, why))
    return entries


def _batch(listing: List[Entry], lo: int, hi: int) -> List[Entry]:
    return listing[lo:hi]


def _answer(entries: Sequence[Entry], jobs: int, members: bool) -> Tuple[Answered, List[Tuple[str, str]]]:
    """The command's JSON lines for entries, in order."""
    results = identify_many([path for path, why in entries if why is None], jobs, members=members)
    answered: Answered = []
    failed: List[Tuple[str, str]] = []
    for i, (path, why) in enumerate(entries):
        if why is None:
            r = next(results)
            answered.append((i, r.json_lines()))
            if r.error is not None:
                failed.append((path, r.error))
        elif why == _UNFOLLOWED_LINK:
            failed.append((path, why))
        else:
            answered.append((i, [_magpie.error_line(path, why)]))
            failed.append((path, why))
    return answered, failed


def _identify_entries(entries: Sequence[Entry], jobs: int, members: bool = False) -> Lines:
    answered, failed = _answer(entries, jobs, members)
    return [line for _, lines in answered for line in lines], failed


def _size(path: str) -> Optional[int]:
    try:
        return os.stat(path).st_size
    except OSError:
        return None


_DTYPES = {"id": "Int64", "status": "Int64", "damaged": "boolean", "extension_mismatch": "boolean",
           "size": "Int64", "depth": "Int64", "rest": "boolean"}


def _columns(members: bool) -> Dict[str, str]:
    names = [*_magpie.json_columns(), "size"]
    if members:
        names += [c for c in _magpie.member_json_columns() if c not in names]
    return {c: _DTYPES.get(c, "object") for c in names}


def _frame(answered: Answered, entries: Sequence[Entry], columns: Dict[str, str], first: int) -> pd.DataFrame:
    """The rows of the answered entries, indexed by each input's place in the
    whole scan (from first on); a member's row has its input's index."""
    rows: List[Dict[str, object]] = []
    index: List[int] = []
    for i, lines in answered:
        own = json.loads(lines[0])
        # Sizes come from the paths themselves: a JSON line's path has names
        # that are not UTF-8 replaced.
        own["size"] = _size(entries[i][0]) if "error" not in own else None
        rows.append(own)
        rows.extend(json.loads(line) for line in lines[1:])
        index.extend([first + i] * len(lines))
    frame = pd.DataFrame.from_records(rows, columns=list(columns))
    frame.index = pd.Index(index, dtype="int64")
    return frame.astype(columns)


def _frame_of_chunk(entries: Sequence[Entry], jobs: int, members: bool, columns: Dict[str, str],
                    first: int) -> pd.DataFrame:
    return _frame(_answer(entries, jobs, members)[0], entries, columns, first)


class _Plan:
    """The listing of every root, cut into batches held on the workers.

    Tasks are sent only what they need: a root, a sub-folder's path, or a
    reference to a listing with the bounds of one batch, so the graph stays
    a few hundred bytes a task however many files there are, and each
    identification task receives at most partition_size paths. The batches
    are cut where their listing lies. Listings are not kept once cut: the
    scheduler keeps how each batch was made and rebuilds it should the
    worker that holds it die.
    """

    def __init__(self, client: Client, roots: Iterable[Root], recursive: bool, partition_size: int) -> None:
        if partition_size < 1:
            raise ValueError("partition_size must be at least 1")
        names = [os.fspath(r) for r in roots]
        if any(n == "-" for n in names):
            raise ValueError('"-" (standard input) cannot be scanned on a cluster')
        plans = client.map(_plan_root, names, recursive=recursive, pure=False)
        shapes = client.gather(client.map(_shape, plans, pure=False))
        units = [(plan, k, path) for plan, shape in zip(plans, shapes) for k, path in enumerate(shape)]
        paths = client.map(_list_path, [path for _, _, path in units if path is not None], recursive=recursive,
                           pure=False)
        runs = client.map(_list_run, [plan for plan, _, path in units if path is None],
                          [k for _, k, path in units if path is None], recursive=recursive, pure=False)
        walked, ran = iter(paths), iter(runs)
        listings = [next(walked) if path is not None else next(ran) for _, _, path in units]
        counts = client.gather(client.map(len, listings, pure=False))
        bounds = [(listing, lo, min(lo + partition_size, n))
                  for listing, n in zip(listings, counts) for lo in range(0, n, partition_size)]
        # (batch, the place of its first entry in the whole scan, its entry count), in output order
        self.batches: Deque[Tuple[Future, int, int]] = deque()
        if bounds:
            futures = client.map(_batch, *zip(*bounds), pure=False)
            first = 0
            for future, (_, lo, hi) in zip(futures, bounds):
                self.batches.append((future, first, hi - lo))
                first += hi - lo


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
    to partition_size files, and the index is each file's place in that
    order. Listing happens now (on the workers); identification when the
    DataFrame is computed or written (to_csv, to_json, to_parquet where
    pyarrow is installed).

    members=True walks every file's members too, as ``magpie -z`` does
    (within the walk's default budgets): each file's row is followed by one
    row per member, in the order of ``magpie -z --json -r``, with the index
    of its file, and the columns gain those of the member lines: parent (the
    list of the member's parents, the file first), member (its name in its
    parent), depth (1 for a member of the file itself), member_status (NA
    when "ok") and rest (True for the record of a parent's rest that was not
    walked); size is then the member's size. A member's row has no path, a
    file's row no parent: ``df[df.depth.isna()]`` are the files. ScanRow
    names every column with its type.

    client defaults to the current distributed client. jobs is the number of
    threads identify_many() uses inside one task (the worker's own threads
    already run several tasks at once).
    """
    roots = [paths_or_roots] if isinstance(paths_or_roots, (str, os.PathLike)) else list(paths_or_roots)
    plan = _Plan(_client(client), roots, recursive, partition_size)
    columns = _columns(members)
    meta = _frame([], [], columns, 0)
    if not plan.batches:
        return dd.from_pandas(meta, npartitions=1)
    # Inputs are numbered in the command's order across the whole scan, so
    # the partitions' divisions are known.
    parts = [dask.delayed(_frame_of_chunk)(batch, jobs, members, columns, first) for batch, first, _ in plan.batches]
    firsts = [first for _, first, _ in plan.batches]
    _, last, n = plan.batches[-1]
    divisions = (*firsts, last + n - 1)
    return cast(dd.DataFrame, dd.from_delayed(parts, meta=meta, divisions=divisions, verify_meta=False))


def scan_lines(
    roots: Iterable[Root],
    client: Optional[Client] = None,
    partition_size: int = DEFAULT_PARTITION_SIZE,
    recursive: bool = True,
    jobs: int = 1,
    window: Optional[int] = None,
    members: bool = False,
) -> Iterator[Lines]:
    """The JSON lines ``magpie --json -r ROOT...`` writes for the roots
    (``magpie -z --json -r`` with members=True), identified on the cluster,
    in the command's order.

    At most window identification tasks run ahead of the line being
    handed out (default: four per worker thread), so the results held on
    the cluster stay bounded however many files there are; each batch of
    paths is let go once its lines are handed out. Each item is a
    chunk's lines with the (path, reason) of its inputs that could not be read,
    and of the links to folders the walk passed over (which have no line, as in
    the command, and the reason "symbolic link to a folder, not followed").
    """
    c = _client(client)
    plan = _Plan(c, roots, recursive, partition_size)
    if window is None:
        window = 4 * max(1, sum(c.nthreads().values()))

    def submit() -> Future:
        batch, _, _ = plan.batches.popleft()
        return cast(Future, c.submit(_identify_entries, batch, jobs, members, pure=False))

    pending: Deque[Future] = deque(submit() for _ in range(min(window, len(plan.batches))))
    while pending:
        future = pending.popleft()
        lines, failed = future.result()
        future.release()
        if plan.batches:
            pending.append(submit())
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
    p.add_argument("-z", "--members", action="store_true",
                   help="also identify every member of the containers among the inputs, as `magpie -z` does")
    return p.parse_args(argv)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """``python3 -m magpie.dask``: exit status 0 when every input was read, 1 when any was not."""
    args = _arguments(argv)
    failed = 0
    unfollowed = 0
    with Client(args.scheduler) as client:
        out = sys.stdout if args.out == "-" else open(args.out, "w", encoding="utf-8", errors="surrogateescape")
        try:
            for lines, failures in scan_lines(args.roots, client, args.partition_size, args.recursive, args.jobs,
                                              members=args.members):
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
