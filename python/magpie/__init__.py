"""magpie: identify the format of a file or stream from its content.

Every answer is a 16-bit type ID with a display name and a MIME type, the
same answer the ``magpie`` command gives for the same input::

    >>> import magpie
    >>> r = magpie.identify("report.pdf")
    >>> r.id, r.name, r.mime
    (1557, 'Adobe PDF', 'application/pdf')
    >>> magpie.identify(b"%PDF-1.7\\n...").mime
    'application/pdf'
    >>> for r in magpie.identify_many(paths):      # on every core, in input order
    ...     print(r.path, r.name)

- identify(source, name=None): one path, bytes-like object or binary file object.
- identify_many(paths, jobs=None): many paths on C++ threads, results in input order.
- types(), type_info(id): the catalogue of type IDs.
- Result.explain(): which signature record and verifier decided.
- Result.json(): the line ``magpie --json`` writes for the same input.
- identify(..., members=True), identify_many(..., members=True): the members
  of archives and containers (Result.members, Result.json_lines()).
- magpie.compat: python-magic's calls (from_file, from_buffer, Magic).
- magpie.dask: scans of many machines' worth of files on a Dask cluster.

Every function may be called from many threads at once; identifications of
paths and buffers release the GIL.
"""

from __future__ import annotations

import os
from typing import IO, Iterable, Iterator, List, Optional, Union

# Archive libraries convert the time of every member they list; with TZ
# unset, glibc reads the zone file again for each conversion, under a lock
# that threads contend for. Naming the default zone gives the same zone
# without the repeated reads.
os.environ.setdefault("TZ", ":/etc/localtime")

from . import _magpie  # noqa: E402
from ._magpie import Explanation, Result, TypeInfo  # noqa: E402

__all__ = [
    "Explanation",
    "Result",
    "TypeInfo",
    "identify",
    "identify_many",
    "type_info",
    "types",
    "version",
    "__version__",
]

PathLike = Union[str, "os.PathLike[str]"]
Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, IO[bytes]]


def identify(source: Source, name: Optional[PathLike] = None, *, members: bool = False) -> Result:
    """Identify one input and answer a Result.

    source is one of:

    - a path (str or os.PathLike): the file is read like the command reads
      it. A missing, unreadable or special path raises the OSError subclass
      open() would raise (FileNotFoundError, PermissionError,
      IsADirectoryError), with errno and filename set.
    - a bytes-like object (bytes, bytearray, memoryview, array, mmap): read
      in place, never copied. It must be contiguous.
    - a binary file object (anything with read(); seek() and tell() are used
      when seekable() says so): read from its current position as far as
      the identification needs, and set back to that position afterwards.
      Objects that cannot seek are buffered as read, up to 256 MiB. A
      compound file (the legacy Office format) is read whole, since its
      directory may lie anywhere in it. What the object's read() raises is
      raised again here.

    name, for buffers and file objects, is the file name the content came
    under; its extension takes part in a few decisions, as a file's does. A
    file object's own ``name`` is used when name is not given.

    members=True walks into archives and containers (ZIP, tar and the other
    archive formats, compressed streams, cabinets, compound files, mail),
    within the walk's default budgets: Result.members is then the list of
    every member, each as the dict of a ``magpie -z --json`` line (parent,
    member, depth, size, the member's identification, and member_status
    when it is not ok), and Result.json_lines() the command's lines. The
    first parent is the path, or the name given (a file object's own name
    when none is). A file object is walked as a stream, as far as the walk
    reads; members up to the walk's memory cap (64 MiB) are held in memory,
    larger ones go to a private temporary file. An object that cannot seek
    is walked over the first 256 MiB it gives (a member cut off there says
    "truncated"). An unreadable or empty input has no members ([]).
    """
    return _magpie.identify(source, name, members=members)


def identify_many(
    paths: Iterable[PathLike], jobs: Optional[int] = None, *, explain: bool = False, members: bool = False
) -> Iterator[Result]:
    """Identify many paths on C++ threads; yield the Results in input order.

    The identifications run on jobs threads (default: the number of cores)
    without the GIL, so one Python thread keeps every core busy. paths may
    be any iterable, even an endless one: it is read up to 128 paths a
    thread ahead of the results, and the threads work on whatever is next,
    so one slow input (a large archive's walk) holds up only its own
    result. A path that cannot be read gives a Result with ok False,
    status 65535 and error set (the scan goes on); an item that is not a
    path raises TypeError after the results of the items before it.

    explain=True records for every result what Result.explain() answers.
    members=True walks every file's members on the same threads, as
    identify(path, members=True) does: Result.members and
    Result.json_lines() give them, and the results' lines joined are what
    ``magpie -z --json`` writes for the same paths.
    """
    return _magpie.identify_many(paths, jobs, explain=explain, members=members)


def type_info(id: int) -> Optional[TypeInfo]:
    """The catalogue entry of a type ID, or None when the ID is not one of ours."""
    return _magpie.type_info(id)


def types() -> List[TypeInfo]:
    """Every catalogue entry, in increasing ID order (what ``magpie --list`` prints)."""
    return _magpie.types()


def version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _magpie.version()


__version__: str = _magpie.version()
