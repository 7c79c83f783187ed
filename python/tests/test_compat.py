"""magpie.compat is called exactly as python-magic is: one script, two imports."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any, Dict

import pytest

import magpie
import magpie.compat as magic

# The same calls a python-magic user makes; only the import line differs.
SCRIPT = textwrap.dedent(
    """
    import json, os, sys
    {import_line}

    pdf, folder, missing = sys.argv[1:4]
    data = open(pdf, "rb").read()
    out = {{
        "from_file": magic.from_file(pdf),
        "from_file_mime": magic.from_file(pdf, mime=True),
        "from_buffer": magic.from_buffer(data),
        "from_buffer_mime": magic.from_buffer(data, mime=True),
        "from_buffer_str_mime": magic.from_buffer("plain words\\n", mime=True),
        "Magic_mime": magic.Magic(mime=True).from_file(pdf),
        "Magic_buffer": magic.Magic(mime=True).from_buffer(data[:2048]),
        "Magic_descriptor": magic.Magic(mime=True).from_descriptor(os.open(pdf, os.O_RDONLY)),
        "from_descriptor_mime": magic.from_descriptor(os.open(pdf, os.O_RDONLY), mime=True),
        "empty_name": magic.from_buffer(b""),
    }}
    for what, path in (("missing", missing), ("folder", folder)):
        try:
            magic.from_file(path)
            out[what] = None
        except OSError as e:
            out[what] = [type(e).__name__, e.errno]
    try:
        raise magic.MagicException("x")
    except magic.MagicException as e:
        out["exception"] = str(e)
    print(json.dumps(out))
    """
)

PDF = b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n"


def run_script(import_line: str, tmp_path: Path) -> Dict[str, Any]:
    (tmp_path / "doc.pdf").write_bytes(PDF)
    script = tmp_path / f"script{abs(hash(import_line))}.py"
    script.write_text(SCRIPT.format(import_line=import_line))
    r = subprocess.run(
        [sys.executable, str(script), str(tmp_path / "doc.pdf"), str(tmp_path), str(tmp_path / "nope")],
        capture_output=True, text=True, env=os.environ, timeout=60,
    )
    assert r.returncode == 0, r.stderr
    out: Dict[str, Any] = json.loads(r.stdout)
    return out


def test_one_script_runs_unchanged_with_either_import(tmp_path: Path) -> None:
    pytest.importorskip("magic", reason="Debian's python3-magic (scripts/bootstrap installs it)")
    theirs = run_script("import magic", tmp_path)
    ours = run_script("import magpie.compat as magic", tmp_path)
    assert theirs.keys() == ours.keys()
    # The calls' shapes agree: strings where strings are answered, the same
    # exceptions, and the same MIME types where both know the format.
    for key in ("from_file_mime", "from_buffer_mime", "Magic_mime", "Magic_buffer", "Magic_descriptor",
                "from_descriptor_mime", "from_buffer_str_mime", "missing", "folder", "exception", "empty_name"):
        assert ours[key] == theirs[key], key
    assert ours["from_file"] == ours["from_buffer"] == "Adobe PDF document"
    assert isinstance(theirs["from_file"], str)


def test_answers_follow_the_catalogue(tmp_path: Path) -> None:
    (tmp_path / "x.pdf").write_bytes(PDF)
    assert magic.from_file(tmp_path / "x.pdf") == magpie.identify(PDF).name
    assert magic.from_buffer(b"", mime=True) == "inode/x-empty"
    assert magic.from_buffer(b"\x00\x01\x02\x03" * 8, mime=True) == "application/octet-stream"
    assert magic.Magic(extension=True).from_buffer(PDF) == "/".join(magpie.identify(PDF).extensions)
    assert magic.Magic(extension=True).from_buffer(b"\x00\x01\x02\x03" * 8) == "???"
    for unsupported in ({"mime_encoding": True}, {"magic_file": "/x.mgc"}, {"keep_going": True}, {"uncompress": True}):
        with pytest.raises(NotImplementedError):
            magic.Magic(**unsupported)
    fd = os.open(tmp_path / "x.pdf", os.O_RDONLY)
    try:
        assert magic.from_descriptor(fd, mime=True) == "application/pdf"
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0  # the descriptor is left where it stood, and open
    finally:
        os.close(fd)
