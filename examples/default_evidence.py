"""The measured fits behind the tools' defaults: the objective, the move shares
and the iteration count, tried on the two measured curves of tests/data/measured
(natural media, background fitted, smoothness off), a few seeds each, every
other setting at its default. Too long for the test suite: run it by hand from
the project folder after `make build`,

    /usr/bin/python3 examples/default_evidence.py objective --seeds 4
    /usr/bin/python3 examples/default_evidence.py moves --seeds 4 --stages 10000,20000

Each fit runs on one thread, as many at once as there are processors less one,
and continues to the totals of --stages (--until), so one fit gives the figures
at every stage. Everything goes to build/defaults/<phase>/; the table printed
at the end is the median over the seeds of the best state's chi2/N.
"""

import argparse
import concurrent.futures
import json
import os
import statistics
import subprocess
from pathlib import Path

import numpy as np

from measured_fits import CURVES, DATA, ROOT, TOOL

PHASES = {
    "objective": {f"objective {k}": {"ObjectiveFunction": k} for k in range(4)},
    "moves": {
        "shares 5/5/5": {},
        "roughness 1": {"RoughnessMovePercent": 1},
        "roughness 15": {"RoughnessMovePercent": 15},
        "scale 1": {"NormMovePercent": 1},
        "scale 15": {"NormMovePercent": 15},
        "background 1": {"BackgroundMovePercent": 1},
        "background 15": {"BackgroundMovePercent": 15},
    },
}


def fit(out, curve, settings, seed, stages):
    out.mkdir(parents=True, exist_ok=True)
    toml = out / "settings.toml"
    toml.write_text("".join(f"{k} = {v}\n" for k, v in settings.items()))
    c = CURVES[curve]
    rows = []
    for n, total in enumerate(stages):
        # each continuation its own seed, so that no stage repeats the random moves of the one before
        command = [str(TOOL), str(DATA / (curve + ".txt")), "-q", "--threads", "1", "--seed", str(seed * 100 + n),
                   "--until", str(total), "--background", "fit", "--no-auto", "--settings", str(toml), "--out", str(out),
                   *c["args"]] + (["--fresh"] if n == 0 else [])
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        j = json.loads((out / "results.json").read_text())
        depth, sld = np.loadtxt(out / "best-profile.dat", unpack=True)
        inside = (depth > c["film"][0]) & (depth < c["film"][1])
        rows.append(dict(iterations=total, chi_square=j["chi_square"], reduced=j["reduced_chi_square"],
                         seconds=j["seconds"], film_std=float(sld[inside].std()), film_min=float(sld[inside].min()),
                         roughness=j["roughness"], scale=j["scale_factor"], background=j["background"],
                         at_bound=j["at_bound"]))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("phase", choices=PHASES)
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--stages", default="5000,10000,20000,50000")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    a = parser.parse_args()
    stages = [int(s) for s in a.stages.split(",")]
    base = ROOT / "build" / "defaults" / a.phase
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        for variant, settings in PHASES[a.phase].items():
            for curve in CURVES:
                for seed in range(1, a.seeds + 1):
                    out = base / variant.replace(" ", "-").replace("/", "-") / curve / str(seed)
                    jobs[(variant, curve, seed)] = pool.submit(fit, out, curve, settings, seed, stages)
    results = [dict(variant=v, curve=c, seed=s, stages=f.result()) for (v, c, s), f in jobs.items()]
    (base / "results.json").write_text(json.dumps(results, indent=1))

    print(f"median over {a.seeds} seeds of chi2/N at " + ", ".join(map(str, stages)) + " iterations"
          " (film std at the last stage, seconds on one thread in all)")
    print("| variant | " + " | ".join(CURVES) + " |")
    print("|---|" + "---|" * len(CURVES))
    for variant in PHASES[a.phase]:
        cells = []
        for curve in CURVES:
            runs = [r["stages"] for r in results if r["variant"] == variant and r["curve"] == curve]
            chi = [statistics.median(run[k]["chi_square"] for run in runs) for k in range(len(stages))]
            std = statistics.median(run[-1]["film_std"] for run in runs)
            secs = statistics.median(sum(st["seconds"] for st in run) for run in runs)
            cells.append(" / ".join(f"{x:.2f}" for x in chi) + f" ({std:.2f}, {secs:.0f} s)")
        print(f"| {variant} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
