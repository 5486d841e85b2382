"""How well an ensemble's band holds the published slab model of the measured curve
tests/data/measured/c_PLP0011859_q.txt (Si / SiO2 / film / D2O, beam through the silicon; the
model's values are in tests/data/README.md's source notes): 16 runs with natural media, a fitted
background and a smoothness term, then the share of the depths of the oxide and the film where
the model lies inside the 68 % band.

The model's depth origin is not the fit's: the fit's boxes start at depth 0 wherever the data put
the first interface, so the model is shifted by the one offset that brings it closest (least
squares) to the ensemble's median before the share is counted.

    make && PYTHONPATH=python /usr/bin/python3 examples/ensemble_measured.py [--runs 16]
        [--iterations 20000] [--smoothness 0.53] [--seed 11] [--out build/ensemble-measured]
"""

import argparse
import math
from pathlib import Path

import numpy as np

import kelvane

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data" / "measured" / "c_PLP0011859_q.txt"

# the published slab model: (SLD below the interface, thickness of the layer above it, roughness)
SUPERPHASE = 2.07  # Si
LAYERS = [(3.47, 38.957, 5.82041), (2.40563, 258.86, 8.97418)]  # SiO2, film: SLD, thickness, sigma above
SUBSTRATE = (6.36, 3.67537)  # D2O: SLD, sigma above


def slab_profile(depth, origin):
    """SLD of the slab model at `depth` with its first interface at `origin`."""
    sld = np.full_like(depth, SUPERPHASE, dtype=float)
    above, z = SUPERPHASE, origin
    steps = [(s, sigma) for s, _, sigma in LAYERS] + [SUBSTRATE]
    tops = [origin] + list(origin + np.cumsum([t for _, t, _ in LAYERS]))
    for (value, sigma), top in zip(steps, tops):
        sld += (value - above) * 0.5 * (1.0 + np.vectorize(math.erf)((depth - top) / (sigma * math.sqrt(2.0))))
        above = value
    return sld


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=16)
    parser.add_argument("--iterations", type=int, default=20000)
    parser.add_argument("--smoothness", type=float, default=0.53)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--workers", type=int)
    parser.add_argument("--out", default="build/ensemble-measured")
    args = parser.parse_args()
    data = kelvane.load(DATA)
    e = kelvane.ensemble(data.q, data.r, data.dr, data.dq, dq_kind=data.dq_kind, runs=args.runs,
                         iterations=args.iterations, seed=args.seed, workers=args.workers, folder=args.out,
                         superphase_sld=2.07, substrate_sld=6.36, film_sld=2.4, film_length=300.0,
                         background="fit", smoothness=args.smoothness, auto=False)
    total = sum(t for _, t, _ in LAYERS)
    shifts = np.arange(-30.0, 30.01, 0.25)
    misfit = [np.sum((slab_profile(e.depth, s) - e.median) ** 2) for s in shifts]
    origin = float(shifts[int(np.argmin(misfit))])
    model = slab_profile(e.depth, origin)
    oxide = (origin, origin + LAYERS[0][1])
    film = (oxide[1], origin + total)
    print(f"{args.runs} runs x {args.iterations} iterations, seed {args.seed}, smoothness {args.smoothness}; "
          f"model shifted to {origin:+.2f} A")
    print(f"chi2/N of the runs: {min(f.chi_square for f in e.figures):.2f} .. "
          f"{max(f.chi_square for f in e.figures):.2f}")
    for name, (a, b) in [("oxide", oxide), ("film", film), ("oxide and film", (oxide[0], film[1]))]:
        wide = (f"the 95 % band at {100 * e.coverage(model, a, b, band=95):.0f} %" if e.low95 is not None
                else e.band_note(95))
        print(f"{name:15s} {a:7.1f} .. {b:7.1f} A: inside the 68 % band at {100 * e.coverage(model, a, b):.0f} % "
              f"of the depths, {wide}")
    # the film's mean SLD away from its interfaces (three of the model's roughnesses), beside the model's
    inner = (film[0] + 3 * LAYERS[1][2], film[1] - 3 * SUBSTRATE[1])
    m = e.parameters(mean_range=inner)["mean_sld"]
    span = "too few runs for a 68 % interval" if m["lo68"] is None else f"68 %: {m['lo68']:.3f} to {m['hi68']:.3f}"
    print(f"film's mean SLD over {inner[0]:.1f} .. {inner[1]:.1f} A: {m['median']:.3f} ({span}); "
          f"the slab model's {LAYERS[1][0]:.2f}")
    families = e.families()
    print(f"{sum(len(f.runs) for f in families)} runs fit equally well, in {len(families)} "
          f"famil{'y' if len(families) == 1 else 'ies'}: " + "; ".join(f"{len(f.runs)} runs" for f in families))


if __name__ == "__main__":
    main()
