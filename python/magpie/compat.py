"""python-magic's calls, answered by magpie.

A program written for python-magic switches by changing its import::

    import magpie.compat as magic

    magic.from_file("report.pdf")                 # 'Adobe PDF document'
    magic.from_file("report.pdf", mime=True)      # 'application/pdf'
    magic.from_buffer(data, mime=True)
    magic.Magic(mime=True).from_file("photo.jpg")

What differs from python-magic:

- The descriptions are magpie's display names ("Adobe PDF document",
  "7-bit ASCII text"), not libmagic's ("PDF document, version 1.7", "ASCII
  text"): a program that parses the wording must be adjusted; one that
  compares MIME types mostly is not. Inputs magpie does not know are
  "Unidentified" (libmagic: "data"); empty ones are "empty" in both.
- MIME types come from magpie's catalogue: the same for most formats,
  sometimes more specific, and application/octet-stream where a type has
  none. An empty input is inode/x-empty (libmagic: application/x-empty for
  buffers).
- Missing files and directories raise what open() raises
  (FileNotFoundError, IsADirectoryError), as python-magic does for them.
- Calls are thread-safe without a lock and release the GIL, so threads run
  in parallel.
- extension=True gives the type's extensions separated by "/" ("???" when
  none), as libmagic does. mime_encoding, keep_going, uncompress and
  magic_file have no counterpart yet and raise NotImplementedError; raw is
  accepted (magpie's names hold no escapes).
"""

from __future__ import annotations

import os
from typing import Optional, Union

from . import Result, identify

__all__ = ["Magic", "MagicException", "from_buffer", "from_descriptor", "from_file"]

_Path = Union[str, bytes, "os.PathLike[str]"]


class MagicException(Exception):
    """Raised where python-magic raises it; kept so `except` clauses still read."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


_EMPTY_MIME = "inode/x-empty"


def _answer(result: Result, mime: bool, extension: bool) -> str:
    if extension:
        return "/".join(result.extensions) or "???"
    if not mime:
        return result.name
    return _EMPTY_MIME if result.status == 10 else result.mime


class Magic:
    """python-magic's Magic: a reusable identifier with fixed answer options."""

    def __init__(
        self,
        mime: bool = False,
        magic_file: Optional[str] = None,
        mime_encoding: bool = False,
        keep_going: bool = False,
        uncompress: bool = False,
        raw: bool = False,
        extension: bool = False,
    ) -> None:
        for given, what in (
            (magic_file is not None, "magic_file (magpie's signatures are built in)"),
            (mime_encoding, "mime_encoding"),
            (keep_going, "keep_going"),
            (uncompress, "uncompress"),
        ):
            if given:
                raise NotImplementedError(f"magpie.compat.Magic: {what} has no counterpart in magpie yet")
        self.mime = mime
        self.extension = extension
        self.raw = raw

    def from_buffer(self, buf: Union[bytes, bytearray, memoryview, str]) -> str:
        """Identify the bytes of buf (a str is taken as its UTF-8 bytes, as python-magic does)."""
        if isinstance(buf, str):
            buf = buf.encode("utf-8", errors="replace")
        return _answer(identify(buf), self.mime, self.extension)

    def from_file(self, filename: _Path) -> str:
        """Identify the file at filename."""
        path = os.fsdecode(filename) if isinstance(filename, bytes) else filename
        return _answer(identify(path), self.mime, self.extension)

    def from_descriptor(self, fd: int) -> str:
        """Identify what the open descriptor fd reads, from its current offset."""
        with os.fdopen(os.dup(fd), "rb", closefd=True) as f:
            return _answer(identify(f), self.mime, self.extension)


_instances: dict[bool, Magic] = {}


def _magic(mime: bool) -> Magic:
    m = _instances.get(mime)
    if m is None:
        m = _instances[mime] = Magic(mime=mime)
    return m


def from_file(filename: _Path, mime: bool = False) -> str:
    """The type of the file at filename: its name, or its MIME type when mime is true."""
    return _magic(mime).from_file(filename)


def from_buffer(buffer: Union[bytes, bytearray, memoryview, str], mime: bool = False) -> str:
    """The type of the bytes in buffer: its name, or its MIME type when mime is true."""
    return _magic(mime).from_buffer(buffer)


def from_descriptor(fd: int, mime: bool = False) -> str:
    """The type of what the open descriptor fd reads: its name, or its MIME type."""
    return _magic(mime).from_descriptor(fd)
