"""Posterior sampling of the demo's data (simulated from examples/organic-film/model.toml, a known
profile): 4 chains after a burn-in of the usual search, and how far they agree (split R-hat and
effective samples of the chi-square, the roughness and the film's thickness) and how often the
true profile lies inside the 68 % and 95 % bands over the film (0 to 75 Å).

    make && PYTHONPATH=python python3 examples/posterior_sampling.py [--samples 400] [--thin 500]
        [--burn-in 15000] [--replicas 1] [--seed 7] [--out build/posterior]
"""

import argparse
import subprocess
import sys
from pathlib import Path

import kelvane

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from python_fit import SETTINGS, model_profile  # noqa: E402

FILM = (0.0, 75.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=400)
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--thin", type=int, default=500)
    parser.add_argument("--burn-in", type=int, default=15000)
    parser.add_argument("--replicas", type=int, default=1, help="tempered replicas of each chain")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--out", default="build/posterior")
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    subprocess.run([str(HERE.parent / "build" / "kelvane-fit"), "simulate", str(HERE / "organic-film" / "model.toml"),
                    "-o", str(out / "data.dat")], check=True, stdout=subprocess.DEVNULL)
    data = kelvane.load(out / "data.dat")
    e = kelvane.sample(data.q, data.r, data.dr, data.dq, dq_kind=data.dq_kind, samples=args.samples,
                       chains=args.chains, thin=args.thin, burn_in=args.burn_in, seed=args.seed, threads=1,
                       folder=out / f"chains-{args.thin}-{args.replicas}", progress=False, replicas=args.replicas,
                       **SETTINGS)
    truth = model_profile(e.depth)
    d = e.diagnostic
    def cover(band):
        return f"{100 * e.coverage(truth, *FILM, band=band):.0f} %" if e.band_note(band) is None else "too few"
    rhat = ", ".join(f"{v:.3f}" for v in d["split_rhat"].values())
    ess = ", ".join(f"{v:.0f}" for v in d["effective_samples"].values())
    print("| samples | thin | replicas | split R-hat (chi2, roughness, thickness) | effective samples | converged "
          "| 68 % band | 95 % band |")
    print(f"| {len(e.profiles)} | {args.thin} | {args.replicas} | {rhat} | {ess} | {'yes' if d['converged'] else 'no'} "
          f"| {cover(68)} | {cover(95)} |")
    fig = kelvane.plot_ensemble(e, truth=(e.depth, truth))
    fig.savefig(out / f"posterior-{args.thin}-{args.replicas}.png", dpi=110)


if __name__ == "__main__":
    main()
