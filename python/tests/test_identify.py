"""magpie.identify over paths, buffers and file objects, against the command."""

from __future__ import annotations

import array
import errno
import io
import json
import mmap
import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Dict, List

import pytest

import magpie
from conftest import cli_lines, run_cli, without_path

PDF = b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n"


def test_paths_answer_the_command_json_for_the_whole_corpus(corpus_json: Dict[str, dict]) -> None:
    for path, expected in corpus_json.items():
        assert magpie.identify(path).to_dict() == expected, path
        assert magpie.identify(Path(path)).json() == json.dumps(expected, ensure_ascii=False, separators=(",", ":"))


def test_buffers_and_file_objects_answer_as_paths_over_the_corpus(corpus_json: Dict[str, dict]) -> None:
    # Every source kind gives the command's fields; only "path" is the path's own.
    for path, expected in corpus_json.items():
        want = without_path(expected)
        name = os.path.basename(path)
        data = Path(path).read_bytes()
        assert magpie.identify(data, name=name).to_dict() == want, path
        assert magpie.identify(memoryview(bytearray(data)), name=name).to_dict() == want, path
        with open(path, "rb") as f:
            assert magpie.identify(f).to_dict() == want, path
            assert f.tell() == 0
        with open(path, "rb", buffering=0) as raw:
            assert magpie.identify(raw).to_dict() == want, path


class Counting(io.RawIOBase):
    """A seekable object that counts the bytes read through it, and the calls."""

    def __init__(self, data: bytes, seekable: bool = True) -> None:
        self.inner = io.BytesIO(data)
        self.read_bytes = 0
        self.calls = 0
        self._seekable = seekable

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return self._seekable

    def readinto(self, b: Any) -> int:
        n = self.inner.readinto(b)
        self.read_bytes += n
        self.calls += 1
        return n

    def seek(self, offset: int, whence: int = 0) -> int:
        if not self._seekable:
            raise io.UnsupportedOperation("seek")
        return self.inner.seek(offset, whence)

    def tell(self) -> int:
        if not self._seekable:
            raise io.UnsupportedOperation("tell")
        return self.inner.tell()


def test_file_object_is_read_only_as_far_as_needed_and_seeked_back() -> None:
    data = PDF + b"\0" * (8 << 20)
    f = Counting(data)
    assert magpie.identify(f).id == magpie.identify(data).id == 1557
    assert f.read_bytes < len(data) // 8
    # The stream starts where the object stands, and the object is left there.
    f.seek(3)
    assert magpie.identify(f).to_dict() == magpie.identify(data[3:]).to_dict()
    assert f.tell() == 3


def test_unseekable_objects_and_pipes_are_identified_as_their_bytes(corpus_json: Dict[str, dict]) -> None:
    assert magpie.identify(Counting(PDF, seekable=False)).id == 1557
    path = next(p for p, j in corpus_json.items() if j["container"] == "zip")
    want = without_path(corpus_json[path])
    r, w = os.pipe()
    data = Path(path).read_bytes()
    writer = threading.Thread(target=lambda: (os.write(w, data), os.close(w)))
    writer.start()
    with open(r, "rb") as pipe:
        got = magpie.identify(pipe, name=os.path.basename(path)).to_dict()
    writer.join()
    assert got == want


def test_sources_that_are_not_binary_data_are_refused(tmp_path: Path) -> None:
    (tmp_path / "t.txt").write_text("hello")
    with open(tmp_path / "t.txt", "r") as text_mode, pytest.raises(TypeError, match="binary"):
        magpie.identify(text_mode)
    for bad in (42, None, [b"x"]):
        with pytest.raises(TypeError):
            magpie.identify(bad)  # type: ignore[arg-type]
    with pytest.raises(BufferError):
        magpie.identify(memoryview(b"abcdef")[::2])  # not contiguous: no copy is made
    with pytest.raises(TypeError, match="name"):
        magpie.identify(str(tmp_path / "t.txt"), name="x.pdf")


def test_buffer_kinds_are_read_in_place(tmp_path: Path) -> None:
    (tmp_path / "p.pdf").write_bytes(PDF)
    with open(tmp_path / "p.pdf", "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        assert magpie.identify(m).id == 1557
    for source in (PDF, bytearray(PDF), memoryview(PDF), array.array("B", PDF), memoryview(b"xx" + PDF)[2:]):
        assert magpie.identify(source).id == 1557
    empty = magpie.identify(b"")
    assert (empty.status, empty.name) == (10, "empty")


def test_name_takes_part_like_a_file_name(tmp_path: Path) -> None:
    data = b"just some words\n"
    (tmp_path / "notes.sql").write_bytes(data)
    expected = without_path(json.loads(cli_lines(str(tmp_path / "notes.sql"))[0]))
    assert magpie.identify(data, name="notes.sql").to_dict() == expected
    assert magpie.identify(data, name=tmp_path / "notes.sql").to_dict() == expected
    assert magpie.identify(io.BytesIO(data), name="notes.sql").to_dict() == expected


def _raises_os_error(source: Any) -> OSError:
    with pytest.raises(OSError) as e:
        magpie.identify(source)
    return e.value


def test_path_errors_raise_what_open_raises(tmp_path: Path) -> None:
    missing = tmp_path / "missing.pdf"
    cases = [
        (missing, FileNotFoundError, errno.ENOENT),
        (tmp_path, IsADirectoryError, errno.EISDIR),
        (str(missing) + "/x", FileNotFoundError, errno.ENOENT),
        ("", FileNotFoundError, errno.ENOENT),
    ]
    (tmp_path / "file").write_bytes(b"x")
    cases.append((tmp_path / "file" / "below", NotADirectoryError, errno.ENOTDIR))
    for source, kind, code in cases:
        e = _raises_os_error(source)
        assert type(e) is kind and e.errno == code, source
        assert e.filename == source
    os.mkfifo(tmp_path / "fifo")
    e = _raises_os_error(tmp_path / "fifo")  # reported, never opened (opening would block)
    assert e.errno == errno.EINVAL and "FIFO" in e.strerror
    with pytest.raises(ValueError):
        magpie.identify("a\0b")


def test_permission_denied_raises_permission_error(tmp_path: Path) -> None:
    secret = tmp_path / "secret.pdf"
    secret.write_bytes(PDF)
    secret.chmod(0)
    code = (
        "import errno, magpie, sys\n"
        "try:\n    magpie.identify(sys.argv[1])\n"
        "except PermissionError as e:\n    print(e.errno == errno.EACCES and e.filename == sys.argv[1])\n"
    )
    # root reads everything: the check runs as nobody then.
    drop = (lambda: os.setuid(65534)) if os.geteuid() == 0 else None
    if drop:
        tmp_path.chmod(0o755)
    out = subprocess.run([sys.executable, "-c", code, str(secret)], capture_output=True, text=True,
                         preexec_fn=drop, env=os.environ, timeout=60)
    assert out.stdout.strip() == "True", out.stderr


class Failing(io.RawIOBase):
    def __init__(self, fail_after: int) -> None:
        self.inner = io.BytesIO(PDF * 100)
        self.fail_after = fail_after

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, offset: int, whence: int = 0) -> int:
        return self.inner.seek(offset, whence)

    def tell(self) -> int:
        return self.inner.tell()

    def readinto(self, b: Any) -> int:
        if self.inner.tell() >= self.fail_after:
            raise OSError(errno.EIO, "the disk went away")
        return self.inner.readinto(memoryview(b)[: max(1, min(len(b), self.fail_after - self.inner.tell()))])


def test_a_file_object_that_raises_on_read_raises_that_error() -> None:
    for fail_after in (0, 5, 100):
        f = Failing(fail_after)
        f.seek(0)
        with pytest.raises(OSError, match="the disk went away") as e:
            magpie.identify(f)
        assert e.value.errno == errno.EIO
        assert f.tell() == 0  # given back its position even so


def test_many_threads_give_the_answers_of_one(corpus_json: Dict[str, dict]) -> None:
    paths = list(corpus_json)
    blobs = {p: Path(p).read_bytes() for p in paths}

    def answer(path: str) -> tuple[str, str, str, List[str]]:
        name = os.path.basename(path)
        with open(path, "rb") as f:
            # An object read through Python calls, walked too: its stream
            # takes the GIL for each call while the walk runs without it.
            walked = magpie.identify(io.BytesIO(blobs[path]), name=name, members=True).json_lines()
            return (magpie.identify(path).json(), magpie.identify(blobs[path], name=name).json(),
                    magpie.identify(f).json(), walked)

    one = [answer(p) for p in paths]
    with ThreadPoolExecutor(max_workers=12) as pool:
        many = list(pool.map(answer, paths * 4))
    assert many == one * 4


def test_identify_many_keeps_order_and_completeness_over_10000_inputs(
    corpus_json: Dict[str, dict], tmp_path: Path
) -> None:
    files = list(corpus_json)
    inputs = []
    for i in range(10_000):
        inputs.append(str(tmp_path / f"missing-{i}") if i % 97 == 0 else files[(i * 7) % len(files)])
    for jobs in (None, 1, 3):
        results = list(magpie.identify_many(iter(inputs), jobs=jobs))
        assert [r.path for r in results] == inputs
        for path, r in zip(inputs, results):
            if "missing-" in path:
                assert (r.ok, r.status, r.error) == (False, 65535, "No such file or directory")
                assert r.to_dict() == {"path": path, "error": "No such file or directory"}
            else:
                assert r.to_dict() == corpus_json[path]


def test_identify_many_takes_any_iterable_and_reports_bad_items_in_place(corpus_json: Dict[str, dict]) -> None:
    files = list(corpus_json)[:5]
    assert list(magpie.identify_many([])) == []
    got = [r.path for r in magpie.identify_many(Path(p) for p in files)]
    assert got == files
    it = magpie.identify_many([*files, 7, files[0]])  # type: ignore[list-item]
    assert [next(it).path for _ in files] == files
    with pytest.raises(TypeError, match="paths"):
        next(it)
    with pytest.raises(ValueError):
        magpie.identify_many(files, jobs=0)
    explained = next(magpie.identify_many(files, explain=True))
    assert str(explained.explain()) == str(magpie.identify(files[0]).explain())
    with pytest.raises(ValueError, match="explain"):
        next(magpie.identify_many(files)).explain()
    # An iterator dropped half-way lets its threads go.
    for _ in range(20):
        it = magpie.identify_many(files * 50, jobs=4)
        next(it)
        del it


def test_one_identify_many_iterator_shared_by_threads_loses_nothing(corpus_json: Dict[str, dict]) -> None:
    inputs = list(corpus_json) * 20
    it = magpie.identify_many(inputs, jobs=2)
    got: list[str] = []
    refused: list[Exception] = []

    def take() -> None:
        try:
            for r in it:
                got.append(r.path)
        except ValueError as e:  # a second caller while a batch finishes, as a generator refuses it
            refused.append(e)

    threads = [threading.Thread(target=take) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got) == sorted(inputs) and len(refused) < 4
    assert all("already executing" in str(e) for e in refused)


def test_explain_says_what_the_command_says(corpus: Path) -> None:
    for path in sorted(str(p) for p in corpus.rglob("*") if p.is_file())[::25]:
        text = run_cli("--explain", path).stdout.split("\n", 1)[1]
        r = magpie.identify(path)
        assert str(r.explain()) == text, path
        assert r.to_dict(explain=True) == json.loads(cli_lines("--explain", path)[0])


def test_results_survive_pickling(corpus_json: Dict[str, dict], tmp_path: Path) -> None:
    import pickle

    results = [magpie.identify(p) for p in list(corpus_json)[::40]]
    results += list(magpie.identify_many([str(tmp_path / "missing")], explain=True)) + [magpie.identify(b"")]
    for r in results:
        back = pickle.loads(pickle.dumps(r))
        assert back.json(explain=True) == r.json(explain=True)
        assert (back.path, back.ok, back.status, back.extension_mismatch) == (r.path, r.ok, r.status, r.extension_mismatch)
    t = pickle.loads(pickle.dumps(magpie.type_info(1557)))
    assert t.to_dict() == magpie.type_info(1557).to_dict()  # type: ignore[union-attr]


def tar_of(members: Dict[bytes, bytes]) -> bytes:
    """A tar archive of the members, under names taken as the bytes given."""
    import tarfile

    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as t:
        for name, data in members.items():
            info = tarfile.TarInfo(os.fsdecode(name))
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def test_a_pickle_round_trip_keeps_every_field(tmp_path: Path) -> None:
    import gzip
    import pickle

    notes = gzip.compress(b"plain words on a line\n" * 50)
    bundle = tmp_path / "bundle.tar"
    bundle.write_bytes(tar_of({b"report.pdf": PDF, b"caf\xe9.txt.gz": notes, b"cut.gz": notes[: len(notes) // 2]}))
    odd_name = tmp_path / os.fsdecode(b"odd.caf\xe9")
    odd_name.write_bytes(PDF)
    (tmp_path / "report.txt").write_bytes(PDF)
    cases: Dict[str, magpie.Result] = {
        "path": magpie.identify(tmp_path / "report.txt"),  # an extension that does not fit
        "name not in UTF-8": magpie.identify(odd_name),
        "buffer": magpie.identify(PDF),
        "empty": magpie.identify(b""),
        "file object": magpie.identify(io.BytesIO(PDF), name="x.pdf"),
        "unreadable": next(magpie.identify_many([str(tmp_path / "missing")], explain=True)),
        "explained": next(magpie.identify_many([str(bundle)], explain=True)),
        "members": magpie.identify(bundle, members=True),
        "members of a file object": magpie.identify(io.BytesIO(bundle.read_bytes()), members=True),
        "members of many": next(magpie.identify_many([str(bundle)], members=True)),
        "no members": next(magpie.identify_many([str(tmp_path / "missing")], members=True)),
    }
    walked = cases["members"].members or []
    # The fixture holds what a member record can carry.
    assert {m["depth"] for m in walked} == {1, 2} and any("member_status" in m for m in walked)
    assert any(m.get("rest") for m in walked) and any("\ufffd" in m["member"] for m in walked if m["member"])

    fields = [n for n in dir(magpie.Result) if isinstance(getattr(magpie.Result, n), property)]
    assert {"path", "id", "members", "damaged", "extension_mismatch", "error"} <= set(fields)

    def state(r: magpie.Result) -> Dict[str, object]:
        seen: Dict[str, object] = {n: getattr(r, n) for n in fields}
        seen.update(repr=repr(r), lines=r.json_lines(explain=True), dict=r.to_dict(explain=True))
        try:
            seen["explain"] = (str(r.explain()), r.explain().to_dict(), r.explain().extension)
        except ValueError as e:
            seen["explain"] = str(e)
        return seen

    for case, r in cases.items():
        assert state(pickle.loads(pickle.dumps(r))) == state(r), case
    # A pickle from before members travelled (seven fields) still loads.
    old = magpie.Result.__new__(magpie.Result)
    old.__setstate__(cases["explained"].__getstate__()[:7])  # type: ignore[attr-defined]
    assert state(old) == state(cases["explained"])


def test_catalogue_is_the_command_list() -> None:
    listed = [json.loads(line) for line in cli_lines("--list")]
    types = magpie.types()
    assert [t.to_dict() for t in types] == listed
    pdf = magpie.type_info(1557)
    assert pdf is not None and pdf.mime == "application/pdf" and "pdf" in pdf.extensions
    assert magpie.type_info(1) is None
    with pytest.raises(ValueError):
        magpie.type_info(70000)
    r = magpie.identify(PDF)
    assert (r.family, r.extensions) == (pdf.family, pdf.extensions)


def test_members_of_paths_and_buffers_are_the_command_member_lines(tmp_path: Path) -> None:
    # A zip holding a PDF and a gzip'd text, read as a path and as bytes.
    import gzip
    import zipfile

    archive = tmp_path / "bundle.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("report.pdf", PDF)
        z.writestr("notes.txt.gz", gzip.compress(b"plain words on a line\n" * 20))
    expected = [json.loads(line) for line in cli_lines("-z", str(archive))[1:]]
    assert [m["member"] for m in expected] == ["report.pdf", "notes.txt.gz", "notes.txt"]

    r = magpie.identify(archive, members=True)
    assert r.members == expected
    in_memory = magpie.identify(archive.read_bytes(), name="bundle.zip", members=True)
    for m, e in zip(in_memory.members or [], expected):
        assert m["parent"][0] == "bundle.zip"
        assert {k: v for k, v in m.items() if k != "parent"} == {k: v for k, v in e.items() if k != "parent"}
    assert magpie.identify(archive).members is None


class Unseekable:
    """A pipe-like object: read() and nothing else."""

    def __init__(self, data: bytes) -> None:
        self.inner = io.BytesIO(data)

    def read(self, n: int = -1) -> bytes:
        return self.inner.read(n)


def command_members(corpus: Path) -> Dict[str, List[dict]]:
    """The member objects of `magpie -z --json -r corpus`, by top-level path."""
    members: Dict[str, List[dict]] = {}
    for line in cli_lines("-z", "-r", str(corpus)):
        j = json.loads(line)
        members.setdefault(j["parent"][0] if "parent" in j else j["path"], []).extend([j] if "parent" in j else [])
    return members


def test_members_of_many_paths_are_the_command_lines(corpus: Path, tmp_path: Path) -> None:
    paths = [json.loads(line)["path"] for line in cli_lines("-r", str(corpus))]
    got = [line for r in magpie.identify_many(paths, jobs=4, members=True) for line in r.json_lines()]
    assert got == cli_lines("-z", *paths)
    # Unreadable inputs come in place, with no members; without members=True
    # nothing is walked.
    (tmp_path / "empty").write_bytes(b"")
    missing, empty = magpie.identify_many([str(tmp_path / "missing"), str(tmp_path / "empty")], members=True)
    assert (missing.ok, missing.members, empty.status, empty.members) == (False, [], 10, [])
    assert next(magpie.identify_many(paths[:1])).members is None


def test_members_of_file_objects_are_those_of_their_paths(corpus: Path) -> None:
    # The whole corpus through each kind of file object: a file read through
    # its descriptor, an object read through Python calls, one that cannot
    # seek, and a compound file (read whole). Only the first parent differs:
    # it is the name the object came under.
    for path, expected in command_members(corpus).items():
        name = os.path.basename(path)
        want = [{**m, "parent": [name, *m["parent"][1:]]} for m in expected]
        data = Path(path).read_bytes()
        with open(path, "rb") as f:
            assert magpie.identify(f, members=True).members == want, path
            assert f.tell() == 0
        for obj in (io.BytesIO(data), Unseekable(data)):
            assert magpie.identify(obj, name=name, members=True).members == want, (path, type(obj))


def test_a_walk_that_streams_through_a_file_object_calls_it_a_few_times_a_mib() -> None:
    # Each call takes the GIL, which a busy thread may hold for a switch
    # interval: a walk must not make one call per block it reads.
    member = os.urandom(1 << 20) * 8
    f = Counting(tar_of({b"big.bin": member, b"report.pdf": PDF}))
    r = magpie.identify(f, name="bundle.tar", members=True)
    assert [m["member"] for m in r.members or []] == ["big.bin", "report.pdf"]
    assert f.read_bytes >= len(member) and f.calls < 40


def test_a_file_object_that_fails_during_the_member_walk_raises_that_error() -> None:
    import tarfile

    # Identification reads the tar header; the walk reads on into the member.
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w") as t:
        info = tarfile.TarInfo("big.pdf")
        info.size = 256 * 1024
        t.addfile(info, io.BytesIO(PDF + b"\0" * (info.size - len(PDF))))

    class FailingTar(Failing):
        def __init__(self) -> None:
            self.inner = io.BytesIO(data.getvalue())
            self.fail_after = 64 * 1024

    assert magpie.identify(FailingTar()).name == "tar archive"
    f = FailingTar()
    with pytest.raises(OSError, match="the disk went away"):
        magpie.identify(f, members=True)
    assert f.tell() == 0


def test_help_reads_well() -> None:
    import pydoc

    text = pydoc.render_doc(magpie, renderer=pydoc.plaintext)
    for words in ("identify(source", "identify_many(paths", "python-magic", "in input order", "OSError"):
        assert words in text
    assert "Result" in pydoc.render_doc(magpie.Result, renderer=pydoc.plaintext)
