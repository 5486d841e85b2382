"""A fit's set-up read off a measured curve: the library's KelvaneGuessSetup,
the rules kelvane-fit applies too (include/KelvaneDll.h states them): the
probe, the media, a film's thickness and starting level, the boxes' range,
the box count, the grid and the iteration budget.
"""

import ctypes
import dataclasses
from dataclasses import dataclass, field

import numpy as np

from ._data import library_dq
from ._library import load_library
from ._settings import KelvaneSetup

PROBES = {None: -1, "neutron": 0, "xray": 1}


@dataclass
class Guess:
    probe: str               # "neutron" or "xray"
    probe_from_data: bool    # decided by the critical edge, not given
    critical_q: float        # NaN when the data start above the critical edge
    sld_difference: float    # backing minus fronting
    fronting: str
    superphase_sld: float
    backing: str
    substrate_sld: float
    film_sld: float          # where the boxes start
    slab_sld: float          # the uniform slab that fits best
    thickness: float         # of that slab (NaN when the data show no film)
    film_length: float
    background: float
    box_sld_bounds: tuple
    boxes: int
    points_per_length_unit: int
    iterations: int
    q_looks_nanometre: bool
    media_confidence: float
    film_confidence: float
    resolution_percent: float  # dQ/Q (FWHM) to assume for data without dQ
    r_looks_percent: bool      # R reaches past 2: in percent or counts, not a reflectivity
    substrate_bounds: tuple    # where a fit refines a liquid backing; (substrate_sld,) * 2: held
    record: object = field(default=None, repr=False, compare=False)  # the library's KelvaneSetup

    def settings(self):
        """The guess as kelvane.Fit keywords."""
        return {"superphase_sld": self.superphase_sld, "substrate_sld": self.substrate_sld,
                "film_sld": self.film_sld, "film_length": self.film_length, "boxes": self.boxes,
                "points_per_length_unit": self.points_per_length_unit}


def guess(q, r, dr=None, dq=None, dq_kind=None, probe=None):
    """The set-up of a curve (q ascending, in 1/A); dQ of `dq_kind`
    ("sigma" or "fwhm"); `probe` "neutron" or "xray" when known. Without dR,
    5 % of R is taken."""
    if probe not in PROBES:
        raise ValueError(f"probe is 'neutron', 'xray' or None, not {probe!r}")
    lib = load_library()
    q = np.ascontiguousarray(q, dtype=np.float64)
    r = np.ascontiguousarray(r, dtype=np.float64)
    dr = np.ascontiguousarray(0.05 * r if dr is None else dr, dtype=np.float64)
    if not len(q) == len(r) == len(dr):
        raise ValueError("q, r and dr must have the same length")
    dp = ctypes.POINTER(ctypes.c_double)
    if dq is not None:
        dq = np.ascontiguousarray(library_dq(dq, dq_kind), dtype=np.float64)
        if len(dq) != len(q):
            raise ValueError("dq must have the length of q")
    # A run of an ensemble or a chain opens a Fit of the same curve for every segment, and the
    # set-up of a curve takes the library a second or two: the last one is kept.
    key = (q.tobytes(), r.tobytes(), dr.tobytes(), None if dq is None else dq.tobytes(), probe)
    if _last[0] == key:
        return dataclasses.replace(_last[1])
    s = KelvaneSetup(Size=ctypes.sizeof(KelvaneSetup))
    if lib.KelvaneGuessSetup(q.ctypes.data_as(dp), r.ctypes.data_as(dp), dr.ctypes.data_as(dp),
                             None if dq is None else dq.ctypes.data_as(dp), len(q),
                             PROBES[probe], ctypes.byref(s)) != 0:
        raise ValueError(lib.LastError().decode("utf-8", "replace"))
    found = Guess("xray" if s.Probe == 1 else "neutron", bool(s.ProbeFromData), s.CriticalQ, s.SldDifference,
                  s.Fronting.decode(), s.SuperphaseSLD, s.Backing.decode(), s.SubstrateSLD, s.FilmSLD, s.SlabSLD,
                  s.Thickness, s.FilmLength, s.Background, (s.BoxSldLower, s.BoxSldUpper), s.BoxCount,
                  s.PointsPerLengthUnit, s.Iterations, bool(s.QLooksNanometre), s.MediaConfidence,
                  s.FilmConfidence, s.ResolutionPercent, bool(s.RLooksPercent),
                  (s.SubstrateLower, s.SubstrateUpper), s)
    _last[:] = key, found
    return dataclasses.replace(_last[1])


_last = [None, None]  # the key and the Guess of the last curve guessed


def high_q_background(r):
    """The median R of the highest-Q tenth (at least 5 points), as the guess takes it."""
    r = np.asarray(r, float)
    n = max(5, len(r) // 10)
    return float(np.median(r[-n:]))
