"""Fit.view(): kelvane-fit's live web view (libKelvaneView, beside the fit library) fed from
the Python poll loop instead of the tool's."""

import ctypes
import math
import time
from pathlib import Path

import numpy as np

from ._fit import profile_in_units
from ._live import curve_at

_dp = ctypes.POINTER(ctypes.c_double)


class _Snapshot(ctypes.Structure):
    # KelvaneViewSnapshot of tools/view/KelvaneView.h
    _fields_ = [("iteration", ctypes.c_int), ("iterations", ctypes.c_int), ("finished", ctypes.c_int),
                ("rate", ctypes.c_double), ("secondsLeft", ctypes.c_double), ("chi", ctypes.c_double),
                ("chiNow", ctypes.c_double), ("background", ctypes.c_double), ("scale", ctypes.c_double),
                ("roughness", ctypes.c_double), ("points", ctypes.c_int), ("q", _dp), ("r", _dp), ("dr", _dp),
                ("fitNow", _dp), ("fitBest", _dp), ("profilePoints", ctypes.c_int), ("depth", _dp),
                ("sldNow", _dp), ("sldBest", _dp), ("title", ctypes.c_char_p)]


def _loaded_path(lib):
    """Where the loaded fit library lies: its path, or the one the process mapped it from."""
    name = Path(lib._name)
    if name.is_absolute():
        return name.resolve()
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.split()[-1]
                if Path(path).name.startswith("libKelvaneDll.so"):
                    return Path(path)
    except OSError:
        pass
    return None


def check_port(port):
    if isinstance(port, bool) or not isinstance(port, int) or not 0 <= port <= 65535:
        raise ValueError(f"port must be 0 (a free one) or 1 to 65535, not {port!r}")
    return port


class Viewer:
    """The one view of the process: started once, fed snapshots, stopped."""

    def __init__(self, fit_library, port):
        where = _loaded_path(fit_library)
        if where is None:
            raise OSError("the view needs libKelvaneView.so beside libKelvaneDll.so, whose place is not known")
        folder = where.parent
        view = next((folder / n for n in ("libKelvaneView.so", "libKelvaneView.so.0") if (folder / n).exists()),
                    None)
        web = next((d for d in (folder / "share/kelvane/view", folder.parent / "share/kelvane/view")
                    if (d / "index.html").exists()), None)
        if view is None or web is None:
            raise OSError(f"the live view is not installed beside {where} (libKelvaneView.so and "
                          "share/kelvane/view): build or install the project with its tools")
        self.lib = ctypes.CDLL(str(view))
        self.lib.KelvaneViewStart.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.KelvaneViewStart.restype = ctypes.c_int
        self.lib.KelvaneViewUpdate.argtypes = [ctypes.POINTER(_Snapshot)]
        self.lib.KelvaneViewUpdate.restype = None
        self.lib.KelvaneViewStop.argtypes = []
        self.lib.KelvaneViewStop.restype = None
        answer = ctypes.create_string_buffer(512)
        if self.lib.KelvaneViewStart(port, str(web).encode(), answer, len(answer)) != 0:
            raise OSError(f"the live view could not start: {answer.value.decode(errors='replace')}")
        self.url = answer.value.decode()
        self.began = None

    def update(self, fit, figures, iterations=0, finished=False):
        """Hands the view the state the last poll served (fit._last) and the best one."""
        depth, density, cq, cr, served = fit._last
        best_depth, best_density, bq, br, best = fit._poll_best()
        held = fit._scale or 1.0
        q, r, dr = (np.ascontiguousarray(a, dtype=float) for a in (fit.q, fit.r, fit.dr))
        now_curve = np.ascontiguousarray(curve_at(cq, cr * held, q))
        best_curve = np.ascontiguousarray(curve_at(bq, br * held, q))
        z, sld_now = (np.ascontiguousarray(a)
                      for a in profile_in_units(fit.settings, depth, density, served.profile_unit, fit.grid_start))
        sld_best = np.ascontiguousarray(profile_in_units(fit.settings, depth, np.interp(depth, best_depth, best_density),
                                                         best.profile_unit)[1])
        done = figures.iteration + 1
        elapsed = time.monotonic() - self.began if self.began is not None else 0.0
        rate = done / elapsed if elapsed > 0 and iterations else 0.0
        nan = math.nan
        s = _Snapshot(iteration=done if iterations else 0, iterations=iterations, finished=int(finished),
                      rate=rate, secondsLeft=(iterations - done) / rate if rate > 0 else nan,
                      chi=best.chi_square, chiNow=figures.chi_square,
                      background=best.background if fit._options.BackgroundMode else nan,
                      scale=best.scale if best.scale is not None else nan, roughness=best.roughness,
                      points=len(q), q=q.ctypes.data_as(_dp), r=r.ctypes.data_as(_dp), dr=dr.ctypes.data_as(_dp),
                      fitNow=now_curve.ctypes.data_as(_dp), fitBest=best_curve.ctypes.data_as(_dp),
                      profilePoints=len(z), depth=z.ctypes.data_as(_dp), sldNow=sld_now.ctypes.data_as(_dp),
                      sldBest=sld_best.ctypes.data_as(_dp), title=fit.folder.name.encode())
        self.lib.KelvaneViewUpdate(ctypes.byref(s))

    def stop(self):
        self.lib.KelvaneViewStop()
