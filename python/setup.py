"""Build of the kelvane package, offline with Debian's setuptools:

    pip install --no-build-isolation ./python

The version is the project's (its CMakeLists.txt). The library built beside the package (build/,
or the file $KELVANE_LIBRARY names) is copied into it, so the installed package needs nothing
else; without a built library the package looks for an installed one at run time.
"""

import ctypes
import functools
import importlib.util
import os
import shutil
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
LIBRARY = "libKelvaneDll.so"


def _version_module():
    # loaded by path: the package itself cannot be imported before it is built
    found = importlib.util.spec_from_file_location("kelvane_version", HERE / "kelvane" / "_version.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


VERSION = _version_module().project_version(HERE.parent / "CMakeLists.txt")


@functools.lru_cache(maxsize=None)
def built_library():
    """The library to bundle, or None; it must report the package's version."""
    named = os.environ.get("KELVANE_LIBRARY")
    path = Path(named) if named else HERE.parent / "build" / LIBRARY
    if not path.exists():
        if named:
            raise SystemExit(f"KELVANE_LIBRARY names {path}, which does not exist")
        return None
    lib = ctypes.CDLL(str(path.resolve()))
    loaded = "older than 0.1.0"
    if hasattr(lib, "KelvaneVersion"):
        lib.KelvaneVersion.restype = ctypes.c_char_p
        loaded = lib.KelvaneVersion().decode()
    if loaded != VERSION:
        raise SystemExit(f"{path} is version {loaded}, the package {VERSION}: rebuild the library (make)")
    return path.resolve()


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        package = Path(self.build_lib) / "kelvane"
        (package / "_installed_version.py").write_text(f'VERSION = "{VERSION}"\n', encoding="utf-8")
        library = built_library()
        if library is None:
            print(f"kelvane: no {LIBRARY} in build/ to bundle; the package will look for an installed one")
        else:
            shutil.copyfile(library, package / LIBRARY)


class WithNativeLibrary(Distribution):
    # A wheel that carries the library is for this platform only.
    def has_ext_modules(self):
        return built_library() is not None


setup(version=VERSION, cmdclass={"build_py": BuildWithLibrary}, distclass=WithNativeLibrary)
