"""How well the ensemble's bands are calibrated: synthetic data of a known profile (made with
kelvane-fit simulate from examples/organic-film/model.toml), 32 runs of one base seed, and the
share of the film's depths where the true profile lies inside the 68 % (and 95 %) band of the
first 8, 16 and 32 runs. Run i's seed depends only on the base seed and i, so the first 8 runs
are the ensemble of 8 runs of that seed; groups of 8 and 16 are also taken from the other runs
to show how much a small ensemble's figure varies.

    make && PYTHONPATH=python python3 examples/ensemble_calibration.py [--runs 32] [--iterations 15000]
        [--seed 2024] [--threads 1] [--out build/calibration]
"""

import argparse
import subprocess
import sys
from pathlib import Path

import numpy as np

import kelvane

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from python_fit import SETTINGS, model_profile  # noqa: E402

FILM = (0.0, 75.0)  # the model's film and oxide


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=32)
    parser.add_argument("--iterations", type=int, default=15000)
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--workers", type=int)
    parser.add_argument("--out", default="build/calibration")
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    tool = HERE.parent / "build" / "kelvane-fit"
    subprocess.run([str(tool), "simulate", str(HERE / "organic-film" / "model.toml"), "-o", str(out / "data.dat")],
                   check=True, stdout=subprocess.DEVNULL)
    data = kelvane.load(out / "data.dat")
    e = kelvane.ensemble(data.q, data.r, data.dr, data.dq, dq_kind=data.dq_kind, runs=args.runs,
                         iterations=args.iterations, seed=args.seed, threads=args.threads, workers=args.workers,
                         folder=out / "runs", **SETTINGS)
    truth = model_profile(e.depth)
    print(f"base seed {args.seed}, {args.iterations} iterations a run; share of the depths {FILM[0]:g} to "
          f"{FILM[1]:g} Å where the true profile lies inside the band")
    print("| runs | 68 % band, first runs | 68 % band, every group (mean) | 95 % band, first runs |")
    print("| ---: | ---: | ---: | ---: |")
    for n in (8, 16, 32):
        if n > args.runs:
            break
        groups = [e.subset(range(k, k + n)) for k in range(0, args.runs - n + 1, n)]
        each = [g.coverage(truth, *FILM) for g in groups]
        wide = (f"{100 * groups[0].coverage(truth, *FILM, band=95):.0f} %" if groups[0].low95 is not None
                else "too few runs")
        print(f"| {n} | {100 * each[0]:.0f} % | {', '.join(f'{100 * c:.0f}' for c in each)} "
              f"({100 * np.mean(each):.0f} %) | {wide} |")
    fig = kelvane.plot_ensemble(e, truth=(e.depth, truth))
    fig.savefig(out / "calibration.png", dpi=110)


if __name__ == "__main__":
    main()
