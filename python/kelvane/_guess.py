"""A starting point read off a measured curve, as kelvane-fit guess does.

The rules (the same in tools/kelvane-fit/Guess.cpp):
- critical edge: the first point, counted from low Q, where R falls below half
  the level of the total-reflection plateau (the median R of the points up to
  the largest R) after at least two points on the plateau; Qc is the
  geometric mean of that point's Q and the Q before. Qc^2 = 16 pi (SLD
  difference), so the difference of the backing's and the fronting medium's
  SLD follows; the pair of common media whose difference is nearest is taken;
- thickness: the largest peak, over thicknesses from 20 to 2000 A, of the
  power of the fringes: ln(R Q^4) above 1.3 Qc with its straight-line trend
  removed, summed as a Fourier series in Q at that thickness;
- background: the median R of the highest-Q tenth of the curve (at least 5
  points), which the data approach where the film's signal has died away.
"""

from dataclasses import dataclass

import numpy as np

# (name, SLD in 1e-6/A^2): what a beam commonly comes through and what backs a film
FRONTING = (("air", 0.0), ("silicon", 2.07), ("quartz", 4.18), ("sapphire", 5.75))
BACKING = (("silicon", 2.07), ("D2O", 6.36), ("H2O", -0.56), ("quartz", 4.18), ("sapphire", 5.75),
           ("air", 0.0))


@dataclass
class Guess:
    critical_q: float        # NaN when the data start above the critical edge
    sld_difference: float    # backing minus fronting, from the edge (NaN without one)
    fronting: str
    superphase_sld: float
    backing: str
    substrate_sld: float
    film_sld: float
    thickness: float         # from the fringe period (NaN when none is seen)
    film_length: float       # the FilmLength to fit with: 10 % past the thickness, in 10 A
    background: float

    def settings(self):
        """The guess as kelvane.Fit keywords."""
        return {"superphase_sld": self.superphase_sld, "substrate_sld": self.substrate_sld,
                "film_sld": self.film_sld, "film_length": self.film_length}


def critical_edge(q, r):
    """Qc of the total-reflection plateau, or NaN when there is none."""
    q, r = np.asarray(q, float), np.asarray(r, float)
    top = int(np.argmax(r[: max(3, len(r) // 4)]))
    level = float(np.median(r[: top + 1]))
    for i in range(2, len(r)):
        if r[i] < 0.5 * level:
            return float(np.sqrt(q[i] * q[i - 1])) if i - 1 >= top and level > 0.5 else float("nan")
    return float("nan")


def fringe_thickness(q, r, qc, low=20.0, high=2000.0):
    q, r = np.asarray(q, float), np.asarray(r, float)
    start = 1.3 * qc if np.isfinite(qc) else q[0]
    keep = (q > start) & (r > 0)
    if keep.sum() < 8:
        return float("nan")
    x, y = q[keep], np.log(r[keep] * q[keep] ** 4)
    y = y - np.polyval(np.polyfit(x, y, 1), x)
    d = np.arange(low, high, 1.0)
    power = np.abs(np.exp(1j * np.outer(d, x)) @ y) ** 2
    return float(d[int(np.argmax(power))])


def high_q_background(r):
    r = np.asarray(r, float)
    n = max(5, len(r) // 10)
    return float(np.median(r[-n:]))


def guess(q, r, dr=None):
    """A Guess of the media, the film thickness and the background of a
    curve (q ascending, in 1/A)."""
    qc = critical_edge(q, r)
    delta = qc * qc / (16 * np.pi) * 1e6 if np.isfinite(qc) else float("nan")
    if np.isfinite(delta):
        pairs = [(abs(b - f - delta), fn, f, bn, b) for fn, f in FRONTING for bn, b in BACKING if b > f]
        _, fronting, sup, backing, sub = min(pairs)
    else:
        fronting, sup, backing, sub = "air", 0.0, "silicon", 2.07
    thickness = fringe_thickness(q, r, qc)
    length = 10.0 * np.ceil(1.1 * thickness / 10.0) if np.isfinite(thickness) else 100.0
    film = sup if sup != 0 else sub
    return Guess(qc, delta, fronting, sup, backing, sub, film, thickness, float(length), high_q_background(r))
