"""Finds and loads libKelvaneDll.so and declares its C functions."""

import ctypes
import os
from pathlib import Path

from ._settings import FitSettings, KelvaneLayer, KelvaneMeasurement, KelvaneOptions, KelvaneSetup
from ._version import __version__

ENV_VARIABLE = "KELVANE_LIBRARY"
_NAME = "libKelvaneDll.so"


def _candidates():
    env = os.environ.get(ENV_VARIABLE)
    if env:
        yield Path(env)
        return
    here = Path(__file__).resolve().parent
    yield here / _NAME                          # bundled into the installed package
    yield here.parent.parent / "build" / _NAME  # the project's own build tree
    # the system's search path (LD_LIBRARY_PATH, ld.so.cache): an installed library of this
    # major version, by its SONAME
    yield Path(f"{_NAME}.{__version__.split('.')[0]}")


# The library's kernel team: the processor count, at most 8.
_MAX_KERNEL_THREADS = 8


def should_wait_passively(kernel_threads, processors, load):
    """Passive OpenMP waiting pays when fewer cores are idle (by the one-minute load average)
    than the kernel team has threads: spinning threads then take the cores of working ones."""
    return processors - load < kernel_threads


def _choose_wait_policy():
    # The OpenMP runtime reads the policy once, when the library loads it; a policy the user set
    # stays.
    if "OMP_WAIT_POLICY" in os.environ:
        return
    try:
        load = os.getloadavg()[0]
    except OSError:
        return
    processors = os.cpu_count() or 1
    if should_wait_passively(min(processors, _MAX_KERNEL_THREADS), processors, load):
        os.environ["OMP_WAIT_POLICY"] = "PASSIVE"


def load_library():
    """The library, with argument and result types of every export.

    Refuses a library of another version than this package's: the record and the exports are
    declared here for exactly that version."""
    _choose_wait_policy()
    errors = []
    for path in _candidates():
        try:
            lib = ctypes.CDLL(str(path) if path.is_absolute() else path.name)
            break
        except OSError as e:
            errors.append(f"{path}: {e}")
    else:
        raise OSError(
            f"{_NAME} not found; build the project, install it, or set {ENV_VARIABLE} to its path ("
            + "; ".join(errors) + ")")
    if not hasattr(lib, "KelvaneVersion"):
        raise OSError(f"{lib._name} is older than version 0.1.0 (no KelvaneVersion); "
                      f"this package is {__version__}")
    lib.KelvaneVersion.argtypes = []
    lib.KelvaneVersion.restype = ctypes.c_char_p
    loaded = lib.KelvaneVersion().decode()
    if loaded != __version__:
        raise OSError(f"{lib._name} is version {loaded}, this package is {__version__}; "
                      f"point {ENV_VARIABLE} to a library of version {__version__}")
    dp = ctypes.POINTER(ctypes.c_double)
    ip = ctypes.POINTER(ctypes.c_int)
    lib.Init.argtypes = [ctypes.POINTER(FitSettings)]
    lib.Init.restype = ctypes.c_void_p
    lib.InitEx.argtypes = [ctypes.POINTER(FitSettings), ctypes.POINTER(KelvaneOptions)]
    lib.InitEx.restype = ctypes.c_void_p
    lib.KelvaneInitMeasurements.argtypes = [ctypes.POINTER(FitSettings), ctypes.POINTER(KelvaneOptions),
                                            ctypes.POINTER(KelvaneMeasurement), ctypes.c_int]
    lib.KelvaneInitMeasurements.restype = ctypes.c_void_p
    lib.KelvaneInitModel.argtypes = [ctypes.POINTER(FitSettings), ctypes.POINTER(KelvaneOptions),
                                     ctypes.POINTER(KelvaneMeasurement), ctypes.c_int,
                                     ctypes.POINTER(KelvaneLayer), ctypes.c_int]
    lib.KelvaneInitModel.restype = ctypes.c_void_p
    lib.KelvaneGetLayers.argtypes = [ctypes.c_int, ctypes.POINTER(KelvaneLayer), ctypes.c_int]
    lib.KelvaneGetLayers.restype = ctypes.c_int
    lib.KelvaneGridStart.argtypes = []
    lib.KelvaneGridStart.restype = ctypes.c_double
    lib.KelvaneStop.argtypes = []
    lib.KelvaneStop.restype = None
    lib.KelvaneMeasurementSizes.argtypes = [ctypes.c_int, ip, ip]
    lib.KelvaneMeasurementSizes.restype = ctypes.c_int
    lib.KelvaneGetMeasurementData.argtypes = [ctypes.c_int, ctypes.c_int, dp, dp, dp, dp, dp, dp, dp, dp]
    lib.KelvaneGetMeasurementData.restype = ctypes.c_int
    lib.KelvaneGetBoxes.argtypes = [ctypes.c_int, dp, dp]
    lib.KelvaneGetBoxes.restype = ctypes.c_int
    lib.FitSeed.argtypes = []
    lib.FitSeed.restype = ctypes.c_uint64
    lib.GetFitTerms.argtypes = [dp, dp]
    lib.GetFitTerms.restype = None
    lib.KelvaneGetSubstrate.argtypes = [dp, dp]
    lib.KelvaneGetSubstrate.restype = ctypes.c_int
    lib.GetBestData.argtypes = [dp, dp, dp, dp, dp, dp, dp, dp]
    lib.GetBestData.restype = ctypes.c_int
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
    lib.KelvaneDefaultSettings.argtypes = [ctypes.POINTER(FitSettings)]
    lib.KelvaneDefaultSettings.restype = None
    lib.CheckpointStatus.argtypes = [ip]
    lib.CheckpointStatus.restype = ctypes.c_int
    lib.IterationTotal.argtypes = [ctypes.POINTER(ctypes.c_longlong)]
    lib.IterationTotal.restype = ctypes.c_int
    lib.KelvaneGuessSetup.argtypes = [dp, dp, dp, dp, ctypes.c_int, ctypes.c_int, ctypes.POINTER(KelvaneSetup)]
    lib.KelvaneGuessSetup.restype = ctypes.c_int
    i32p = ctypes.POINTER(ctypes.c_int32)
    lib.KelvaneFittedBacking.argtypes = [ctypes.POINTER(KelvaneSetup), ctypes.c_int, dp, dp]
    lib.KelvaneFittedBacking.restype = ctypes.c_int
    lib.KelvaneBoxRange.argtypes = [dp, dp, ctypes.c_double, ctypes.c_double, ctypes.c_double]
    lib.KelvaneBoxRange.restype = ctypes.c_int
    lib.KelvaneSizeFit.argtypes = [ctypes.c_double, ctypes.c_double, ctypes.c_int, i32p, i32p, i32p]
    lib.KelvaneSizeFit.restype = ctypes.c_int
    lib.LastError.argtypes = []
    lib.LastError.restype = ctypes.c_char_p
    return lib


def openmp_runtime():
    """The OpenMP runtime that the loaded library uses, with the two calls
    that set and read the calling thread's thread limit; None for a library
    built without OpenMP."""
    for name in ("libgomp.so.1", "libomp.so.5", "libomp.so", "libiomp5.so"):
        try:
            runtime = ctypes.CDLL(name, mode=os.RTLD_NOLOAD)  # only one already loaded
        except OSError:
            continue
        runtime.omp_set_num_threads.argtypes = [ctypes.c_int]
        runtime.omp_set_num_threads.restype = None
        runtime.omp_get_max_threads.argtypes = []
        runtime.omp_get_max_threads.restype = ctypes.c_int
        return runtime
    return None
