"""Builds magpie._magpie with the project's CMake (the folder above this one).

MAGPIE_BUILD_DIR names an existing CMake build of the project to take the
extension from (it is brought up to date first); otherwise the project is
configured and built under setuptools' temporary folder, without its tests.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
PROJECT = HERE.parent


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        if not (PROJECT / "CMakeLists.txt").is_file():
            raise RuntimeError(f"{PROJECT} is not the magpie source tree; install from python/ inside it")
        build = Path(os.environ.get("MAGPIE_BUILD_DIR") or Path(self.build_temp).resolve() / "cmake")
        if not (build / "CMakeCache.txt").is_file():
            subprocess.check_call([
                "cmake", "-S", str(PROJECT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                "-DMAGPIE_BUILD_TESTS=OFF", "-DMAGPIE_BUILD_PYTHON=ON", f"-DPython_EXECUTABLE={sys.executable}",
            ])
        jobs = str(os.cpu_count() or 2)
        subprocess.check_call(["cmake", "--build", str(build), "--target", "_magpie", "-j", jobs])
        built = next((build / "python" / "magpie").glob("_magpie*.so"), None)
        if built is None:
            raise RuntimeError(f"CMake built no extension under {build}/python/magpie (are pybind11-dev and python3-dev installed?)")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(ext_modules=[CMakeExtension("magpie._magpie")], cmdclass={"build_ext": CMakeBuild})
