"""The package as users get it: installed by pip, and typed."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import BUILD, ROOT

PYTHON_DIR = ROOT / "python"


def test_pip_installs_a_working_package(tmp_path: Path) -> None:
    # The extension comes from the existing build (brought up to date by
    # setup.py through CMake), so this stays quick.
    target = tmp_path / "site"
    env = dict(os.environ, MAGPIE_BUILD_DIR=str(BUILD), PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INDEX="1")
    env.pop("PYTHONPATH", None)
    r = subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--target", str(target), str(PYTHON_DIR)],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert r.returncode == 0, r.stdout + r.stderr
    assert (target / "magpie" / "_magpie.pyi").is_file() and (target / "magpie" / "py.typed").is_file()
    env["PYTHONPATH"] = str(target)
    check = "import magpie, magpie.compat; print(magpie.__file__); print(magpie.identify(b'%PDF-1.4\\n').mime)"
    r = subprocess.run([sys.executable, "-c", check], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=60)
    assert r.returncode == 0, r.stderr
    where, mime = r.stdout.split()
    assert where.startswith(str(target)) and mime == "application/pdf"


def test_cmake_install_puts_an_importable_package_under_the_prefix(tmp_path: Path) -> None:
    prefix = tmp_path / "prefix"
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    site = prefix / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}" / "dist-packages"
    env = dict(os.environ, PYTHONPATH=str(site))
    r = subprocess.run([sys.executable, "-c", "import magpie; print(magpie.__file__, magpie.identify(b'GIF89a').id)"],
                       capture_output=True, text=True, env=env, cwd=tmp_path, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(site / "magpie" / "__init__.py"), "1503"]


def test_the_stubs_and_the_package_pass_mypy(tmp_path: Path) -> None:
    pytest.importorskip("mypy", reason="Debian's mypy (scripts/bootstrap installs it)")
    user = tmp_path / "user.py"
    user.write_text(textwrap.dedent(
        """
        import magpie, magpie.compat
        from pathlib import Path

        r: magpie.Result = magpie.identify(Path("x.pdf"))
        name: str = r.name
        ids = [x.id for x in magpie.identify_many(["a", Path("b")], jobs=2)]
        t = magpie.type_info(1557)
        mime = t.mime if t is not None else ""
        answer: str = magpie.compat.from_buffer(b"...", mime=True)
        """
    ))
    bad = tmp_path / "bad.py"
    bad.write_text("import magpie\nn: int = magpie.identify(b'').name\nmagpie.identify_many([1])\n")
    package = BUILD / "python"
    # The cache lives with the build: the first run reads Dask's and pandas'
    # sources (some seconds), later ones only what changed.
    mypy = [sys.executable, "-m", "mypy", "--config-file", str(PYTHON_DIR / "mypy.ini"), "--cache-dir",
            str(BUILD / "python-mypy-cache")]
    env = dict(os.environ, MYPYPATH=str(package))
    r = subprocess.run([*mypy, str(package / "magpie"), str(user)], capture_output=True, text=True, env=env, cwd=package,
                       timeout=300)
    assert r.returncode == 0, r.stdout
    r = subprocess.run([*mypy, str(bad)], capture_output=True, text=True, env=env, cwd=package, timeout=300)
    assert r.returncode == 1 and r.stdout.count("error:") == 2, r.stdout
