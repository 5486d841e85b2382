"""How well the bands and intervals are calibrated: curves simulated from known layer models
(several profiles, two noise levels, with and without resolution), each fitted by the ensemble
of independent fits and by posterior sampling, and how often the truth lies inside the 68 % and
95 % bands (the share of the film's depths) and the 68 % intervals of the film's thickness and
mean SLD (the share of the cases).

Reflectivity does not fix where the film sits in the box range, so the true profile is placed at
the one offset (whole grid steps) that brings it closest to the median profile before it is
compared; the thickness and mean SLD are measured on the true profile as on the fitted ones.

    make && PYTHONPATH=python python3 examples/uncertainty_calibration.py [--workers 12]
        [--runs 40] [--iterations 15000] [--chains 4] [--samples 400] [--thin 200] [--out build/uncertainty]
"""

import argparse
import json
import math
import subprocess
from pathlib import Path

import numpy as np

import kelvane
from kelvane._ensemble import Ensemble

HERE = Path(__file__).resolve().parent
TOOL = HERE.parent / "build" / "kelvane-fit"

# name: superphase, substrate, roughness, [(thickness, sld), ...] from the superphase side
PROFILES = {
    "organic film on oxide": (0.0, 2.07, 3.0, [(60.0, 5.0), (15.0, 3.47)]),
    "polymer bilayer": (0.0, 2.07, 4.0, [(40.0, 1.5), (50.0, 4.5)]),
    "film in D2O": (2.07, 6.36, 3.0, [(15.0, 3.47), (70.0, 1.0)]),
}
NOISE = {"1e5 counts": 1e5, "1e4 counts": 1e4}
RESOLUTION = {"dQ/Q 5 %": 5.0, "no resolution": 0.0}


def model_text(profile, intensity, resolution, seed):
    top, bottom, sigma, layers = profile
    text = [f"superphase_sld = {top}", f"substrate_sld = {bottom}", f"roughness = {sigma}", "box = 1.0",
            "wavelength = 5.0"]
    for thickness, sld in layers:
        text += ["[[layer]]", f"thickness = {thickness}", f"sld = {sld}"]
    text += ["[q]", "min = 0.01", "max = 0.25", "points = 80", 'spacing = "log"',
             f"resolution_fwhm_percent = {resolution}",
             "[noise]", f"intensity = {intensity}", "flux_exponent = 2.0", f"seed = {seed}"]
    return "\n".join(text) + "\n"


def true_profile(profile, depth):
    top, bottom, sigma, layers = profile
    slds = [top] + [sld for _, sld in layers] + [bottom]
    edges = np.cumsum([0.0] + [t for t, _ in layers])
    out = np.full_like(depth, top, dtype=float)
    for k, z in enumerate(edges):
        out += 0.5 * (slds[k + 1] - slds[k]) * (1 + np.vectorize(math.erf)((depth - z) / (sigma * math.sqrt(2))))
    return out


def placed(profile, result, film):
    """The true profile at the offset closest to the median, and the film's depths there."""
    step = float(result.depth[1] - result.depth[0])
    shifts = np.arange(-20.0, 20.0 + step / 2, step)
    errors = [np.mean((true_profile(profile, result.depth - s) - result.median) ** 2) for s in shifts]
    s = float(shifts[int(np.argmin(errors))])
    return true_profile(profile, result.depth - s), (s, s + film)


def settings_for(profile):
    top, bottom, _, layers = profile
    film = sum(t for t, _ in layers)
    mean = sum(t * sld for t, sld in layers) / film
    length = film + 8.0
    # 3 Å boxes as in the demo, the reference level at the layers' mean SLD
    return film, dict(boxes=int(round((length + 7) / 3)), film_length=length, film_sld=round(mean, 2),
                      superphase_sld=top, substrate_sld=bottom, fit_norm_factor=0, objective_function=2,
                      auto=False)


def scores(result, truth, film):
    """Band coverages over the film and whether the thickness and mean SLD lie in their intervals."""
    row = {"band68": result.coverage(truth, *film) if result.low is not None else None,
           "band95": result.coverage(truth, *film, band=95) if result.low95 is not None else None}
    inner = (film[0] + 10.0, film[1] - 10.0)
    tolerance = result._tolerance(None)
    one = Ensemble.of(result.depth, [truth], curves=[], figures=[], folders=[])
    true_values = {"thickness": float(one.thicknesses(tolerance)[0]),
                   "mean_sld": float(one.mean_slds(*inner)[0])}
    quoted = result.parameters(mean_range=inner, tolerance=tolerance)
    for name, value in true_values.items():
        q = quoted[name]
        row[name] = None if q["lo68"] is None else bool(q["lo68"] <= value <= q["hi68"])
        row[name + "_value"] = [value, q["median"], q["lo68"], q["hi68"]]
    return row


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--iterations", type=int, default=15000)
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--samples", type=int, default=400)
    parser.add_argument("--thin", type=int, default=200)
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--repeats", type=int, default=3, help="noise realisations of each profile, noise and "
                                                                  "resolution")
    parser.add_argument("--workers", type=int)
    parser.add_argument("--methods", default="ensemble,posterior")
    parser.add_argument("--replicas", type=int, default=8, help="tempered replicas of each posterior chain")
    parser.add_argument("--prior", choices=["data", "wide"], default="data",
                        help="the boxes' SLD bounds: the set-up's from the data (default), or the library's "
                             "-5 to 5 times the film's level")
    parser.add_argument("--smoothness", type=float, help="lambda of the smoothness term (the posterior's prior)")
    parser.add_argument("--out", default="build/uncertainty")
    parser.add_argument("--modes", type=int, metavar="CASE",
                        help="instead: one chain from the true slabs and one from a flat film on case CASE's curve "
                             "(within the library's bounds), to see whether the posterior joins their families")
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    if args.modes:
        return modes(args, out)
    rows = []
    case = 0
    for pname, profile in PROFILES.items():
        film, settings = settings_for(profile)
        if args.smoothness is not None:
            settings["smoothness"] = args.smoothness
        if args.prior == "data":
            # the rest of the set-up (the box range among it) read off the data, as a new user's fit
            settings = dict(settings, auto=True)
        for nname, intensity in NOISE.items():
            for rname, resolution in RESOLUTION.items():
                for repeat in range(args.repeats):
                    case += 1
                    row = dict(case=case, profile=pname, noise=nname, resolution=rname, repeat=repeat)
                    for method, result in fitted(args, out / f"case-{case}", profile, intensity, resolution,
                                                 100 + case, settings):
                        truth, depths = placed(profile, result, film)
                        rows.append(dict(row, method=method, **scores(result, truth, depths),
                                         **({"converged": result.diagnostic["converged"],
                                             "rhat": result.diagnostic["split_rhat"]} if result.diagnostic else {})))
                        print(json.dumps(rows[-1]), flush=True)
    (out / "calibration.json").write_text(json.dumps(rows, indent=1))

    def share(chosen, key):
        v = [float(r[key]) for r in chosen if r[key] is not None]
        return f"{100 * np.mean(v):.0f} %" if v else "n/a"

    print()
    print("| method | profile | cases | 68 % band | 95 % band | thickness in its 68 % | mean SLD in its 68 % |")
    print("| --- | --- | ---: | ---: | ---: | ---: | ---: |")
    for method in args.methods.split(","):
        for pname in list(PROFILES) + ["all"]:
            chosen = [r for r in rows if r["method"] == method and pname in ("all", r["profile"])]
            print(f"| {method} | {pname} | {len(chosen)} | {share(chosen, 'band68')} | {share(chosen, 'band95')} | "
                  f"{share(chosen, 'thickness')} | {share(chosen, 'mean_sld')} |")


def modes(args, out, kept=150, thin=200):
    """A chain at temperature 1 from the true slabs and one from a flat film of the same curve:
    their chi2/N along the way and how much of the truth each one's band holds."""
    cases = [(p, n, r) for p in PROFILES.items() for n in NOISE.values() for r in RESOLUTION.values()]
    (pname, profile), intensity, resolution = cases[args.modes - 1]
    film, settings = settings_for(profile)
    folder = out / f"modes-{args.modes}"
    folder.mkdir(exist_ok=True)
    (folder / "model.toml").write_text(model_text(profile, intensity, resolution, 100 + args.modes))
    subprocess.run([str(TOOL), "simulate", str(folder / "model.toml"), "-o", str(folder / "data.dat")],
                   check=True, stdout=subprocess.DEVNULL)
    data = kelvane.load(folder / "data.dat")
    dq, kind = (data.dq, data.dq_kind) if resolution > 0 else (None, None)
    top, bottom, sigma, layers = profile
    n, scale = settings["boxes"], settings["film_sld"]
    edges = np.cumsum([0.0] + [t for t, _ in layers])
    centres = (np.arange(n) + 0.5) * settings["film_length"] / n
    slabs = [next((s for k, (_, s) in enumerate(layers) if edges[k] <= z < edges[k + 1]), bottom) for z in centres]
    for start in ("truth", "flat"):
        run = folder / start
        run.mkdir(exist_ok=True)
        if start == "truth" and not (run / "pop.dat").exists():
            # pop.dat: roughness, absorption, temperature, scale, target; the densities over FilmSLD
            (run / "pop.dat").write_text("\n".join([f"{sigma} 0 1 1 0", f"{top / scale}"] +
                                                   [f"{v / scale}" for v in slabs] + [f"{bottom / scale}"]) + "\n")
        profiles, chi = [], []
        with kelvane.Fit(data.q, data.r, data.dr, dq, dq_kind=kind, folder=run, seed=args.seed, threads=1,
                         objective="chi2", sample=True, **settings) as fit:
            for _ in range(kept):
                chi.append(fit.run(thin, progress=False).chi_square)
                profiles.append(fit.profile("last")[1])
            depth = fit.profile("last")[0]
        chain = Ensemble.of(depth, np.array(profiles[kept // 3:]), curves=[], figures=[], folders=[])
        truth, depths = placed(profile, chain, film)
        middles = [depths[0] + 0.5 * (a + b) for a, b in zip(edges[:-1], edges[1:])]
        levels = ", ".join(f"{s:g} -> {np.interp(z, depth, chain.median):.2f}" for (_, s), z in zip(layers, middles))
        print(f"{pname}, chain from the {start}: chi2/N {min(chi[kept // 3:]):.3f} to {max(chi[kept // 3:]):.3f}, "
              f"the layers' middles (true -> median) {levels}; truth inside the 68 % band at "
              f"{100 * chain.coverage(truth, *depths):.0f} % of the film's depths, the 95 % band at "
              f"{100 * chain.coverage(truth, *depths, band=95):.0f} %")


def fitted(args, folder, profile, intensity, resolution, seed, settings):
    """The data of one case simulated into `folder`, and each method's result on them."""
    folder.mkdir(exist_ok=True)
    (folder / "model.toml").write_text(model_text(profile, intensity, resolution, seed))
    subprocess.run([str(TOOL), "simulate", str(folder / "model.toml"), "-o", str(folder / "data.dat")],
                   check=True, stdout=subprocess.DEVNULL)
    data = kelvane.load(folder / "data.dat")
    dq, kind = (data.dq, data.dq_kind) if resolution > 0 else (None, None)
    common = dict(dq_kind=kind, seed=args.seed, threads=1, workers=args.workers, progress=False, **settings)
    if dq is None and settings.get("auto"):
        # the curve was simulated without smearing: say so, as a user who knows the instrument
        # would, or the set-up assumes a neutron instrument's resolution
        common["resolution"] = 0.0
    for method in args.methods.split(","):
        if method == "ensemble":
            yield method, kelvane.ensemble(data.q, data.r, data.dr, dq, runs=args.runs, iterations=args.iterations,
                                           folder=folder / "ensemble", **common)
        else:
            yield method, kelvane.sample(data.q, data.r, data.dr, dq, samples=args.samples, chains=args.chains,
                                         thin=args.thin, burn_in=args.iterations, folder=folder / "posterior",
                                         replicas=args.replicas, **common)


if __name__ == "__main__":
    main()
