"""Finds and loads libKelvaneDll.so and declares its nine C functions."""

import ctypes
import os
from pathlib import Path

from ._settings import FitSettings

ENV_VARIABLE = "KELVANE_LIBRARY"
_NAME = "libKelvaneDll.so"


def _candidates():
    env = os.environ.get(ENV_VARIABLE)
    if env:
        yield Path(env)
        return
    here = Path(__file__).resolve().parent
    yield here / _NAME                       # installed beside the package
    yield here.parent.parent / "build" / _NAME  # the project's own build tree
    yield Path(_NAME)                        # the system's search path


def load_library():
    """The library, with argument and result types of every export."""
    errors = []
    for path in _candidates():
        try:
            lib = ctypes.CDLL(str(path) if path.is_absolute() else path.name)
            break
        except OSError as e:
            errors.append(f"{path}: {e}")
    else:
        raise OSError(
            f"libKelvaneDll.so not found; build the project or set {ENV_VARIABLE} to its path ("
            + "; ".join(errors) + ")")
    dp = ctypes.POINTER(ctypes.c_double)
    ip = ctypes.POINTER(ctypes.c_int)
    lib.Init.argtypes = [ctypes.POINTER(FitSettings)]
    lib.Init.restype = ctypes.c_void_p
    lib.Start.argtypes = [ctypes.c_int]
    lib.Start.restype = None
    lib.Cancel.argtypes = []
    lib.Cancel.restype = None
    lib.GenPriority.argtypes = [ctypes.c_int]
    lib.GenPriority.restype = None
    lib.GetData.argtypes = [dp, dp, dp, dp, dp, dp, dp, ip]
    lib.GetData.restype = ctypes.c_int
    lib.ArraySizes.argtypes = [ip, ip]
    lib.ArraySizes.restype = None
    lib.WarmedUp.argtypes = []
    lib.WarmedUp.restype = ctypes.c_int
    lib.SAparams.argtypes = [dp, dp, ip]
    lib.SAparams.restype = None
    lib.LastError.argtypes = []
    lib.LastError.restype = ctypes.c_char_p
    return lib
