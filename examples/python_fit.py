"""Fit the demo data from Python, plot it, and (with --ensemble) run eight
independent fits to see how well the data determine the profile.

    PYTHONPATH=python python3 examples/python_fit.py [--ensemble] [--out DIR]
"""

import argparse
import math
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import kelvane  # noqa: E402

HERE = Path(__file__).resolve().parent
# the library's defaults beside these (auto=False), as when the figures below were made
SETTINGS = dict(boxes=30, film_length=83.0, film_sld=3.0, fit_norm_factor=0, objective_function=2, auto=False)


def model_profile(depth):
    """The profile the demo data were made from (examples/organic-film/model.toml):
    air / 60 A of 5.0 / 15 A of 3.47 / silicon 2.07, roughness 3 A everywhere."""
    edges, slds = [0.0, 60.0, 75.0], [0.0, 5.0, 3.47, 2.07]
    sld = np.full_like(depth, slds[0])
    for k, z in enumerate(edges):
        sld += 0.5 * (slds[k + 1] - slds[k]) * (1 + np.vectorize(math.erf)((depth - z) / (3.0 * math.sqrt(2))))
    return sld


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ensemble", action="store_true", help="also run an ensemble of 8 fits")
    parser.add_argument("--out", default="python-example", help="folder for the run files")
    args = parser.parse_args()
    out = Path(args.out)

    data = kelvane.load(HERE / "organic-film" / "data.dat")  # dQ is the FWHM in this file
    with kelvane.Fit(data.q, data.r, data.dr, data.dq, dq_kind=data.dq_kind, folder=out / "single",
                     **SETTINGS) as fit:
        figures = fit.run(15000)
        print(f"chi-square {fit.start_figures.chi_square:.4g} -> {figures.chi_square:.4g}")
        fig = fit.plot()
        depth, _ = fit.profile()
        fig.axes[1].plot(depth, model_profile(depth), "k--", lw=1, label="model of the data")
        fig.axes[1].legend()
        fig.savefig(out / "fit.png", dpi=110)
        print(f"figure: {out / 'fit.png'}")

    if args.ensemble:
        result = kelvane.ensemble(data.q, data.r, data.dr, data.dq, dq_kind=data.dq_kind, runs=8,
                                  iterations=15000, folder=out / "ensemble", **SETTINGS)
        truth = model_profile(result.depth)
        film = (result.depth >= 0) & (result.depth <= 75)
        inside = (truth >= result.low) & (truth <= result.high)
        print(f"the model profile lies inside the 68 % band at {100 * inside[film].mean():.0f} % of the depths "
              f"over the film (0 to 75 A)")
        fig = kelvane.plot_ensemble(result, truth=(result.depth, truth))
        fig.savefig(out / "ensemble.png", dpi=110)
        print(f"figure: {out / 'ensemble.png'}")


if __name__ == "__main__":
    main()
