"""Fits of the two measured neutron curves of tests/data/measured with
kelvane-fit (fitted background, smoothness chosen automatically), and the
figures the README quotes. Too long for the test suite: run it by hand,

    /usr/bin/python3 examples/measured_fits.py [ITERATIONS]

from the project folder after `make build`. Each fit goes to
build/measured/<curve>/ with its results.json and fit.png.
"""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
TOOL = ROOT / "build" / "kelvane-fit"
DATA = ROOT / "tests" / "data" / "measured"

# natural media and the published models' film (tests/data/README.md)
CURVES = {
    "c_PLP0011859_q": dict(args=["--sld-superphase", "2.07", "--sld-substrate", "6.36", "--sld-film", "2.4",
                                 "--film-length", "300"],
                           film=(39.0 + 10, 39.0 + 259.0 - 10), film_sld=2.41, slab_chi=2.40),
    "e361r": dict(args=["--sld-superphase", "2.07", "--sld-substrate", "6.36", "--sld-film", "0.49",
                        "--film-length", "240", "--resolution", "5"],
                  film=(8.0 + 10, 8.0 + 211.0 - 10), film_sld=0.49, slab_chi=6.00),
}


def main():
    iterations = sys.argv[1] if len(sys.argv) > 1 else "20000"
    rows = []
    for name, c in CURVES.items():
        out = ROOT / "build" / "measured" / name
        command = [str(TOOL), str(DATA / (name + ".txt")), "--fresh", "-q", "--seed", "17", "-n", iterations,
                   "--smoothness", "auto", "--background", "fit", "--no-auto",
                   "--out", str(out), *c["args"]]
        print(" ".join(command[1:]).replace(str(ROOT) + "/", ""), flush=True)
        subprocess.run(command, check=True)
        j = json.loads((out / "results.json").read_text())
        depth, sld = np.loadtxt(out / "best-profile.dat", unpack=True)
        inside = (depth > c["film"][0]) & (depth < c["film"][1])
        rows.append((name, j["chi_square"], c["slab_chi"], j["reduced_chi_square"], j["background"],
                     j["smoothness"]["lambda"], sld[inside].mean(), sld[inside].std(), sld[inside].min(),
                     j["at_bound"]))
    print("| curve | chi2/N | slab model | chi2/dof | background | lambda | film mean | film std | film min |"
          " at a bound |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r[0]} | {r[1]:.2f} | {r[2]:.2f} | {r[3]:.2f} | {r[4]:.3g} | {r[5]:.3g} | {r[6]:.2f} |"
              f" {r[7]:.3f} | {r[8]:.2f} | {', '.join(r[9]) or 'none'} |")


if __name__ == "__main__":
    main()
