"""Wall time of an ensemble in the local pool: threads per run sized to the processors (the
default now) against the earlier defaults (up to one process per processor, each with the
library's own team of up to 8 kernel threads, each started 1.05 s after the one before because
the library seeded from the clock in whole seconds). Both on the demo data, one session.

    make && PYTHONPATH=python python3 bench/ensemble_walltime.py [--runs 32] [--iterations 5000]

Run it under `taskset -c ...` to measure on a share of the machine: the processors it may use
are the machine here.
"""

import argparse
import math
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from multiprocessing import get_context
from pathlib import Path

import kelvane
from kelvane._ensemble import cores, plan

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
from python_fit import SETTINGS  # noqa: E402


def _earlier_run(args):
    # the earlier pool's task: a fit in the pool's process, kernel team as the library chooses
    start_at, data, folder, iterations = args
    delay = start_at - time.time()
    if delay > 0:
        time.sleep(delay)
    with kelvane.Fit(*data[:4], dq_kind=data[4], folder=folder, **SETTINGS) as fit:
        fit.run(iterations, progress=False)


def earlier_defaults(data, runs, iterations, folder):
    first = math.ceil(time.time()) + 1.0
    jobs = [(first + i * 1.05, data, str(folder / f"run-{i}"), iterations) for i in range(runs)]
    with ProcessPoolExecutor(max_workers=min(runs, os.cpu_count() or 1), mp_context=get_context("spawn")) as pool:
        list(pool.map(_earlier_run, jobs))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=32)
    parser.add_argument("--iterations", type=int, default=5000)
    parser.add_argument("--out", default="build/bench-ensemble")
    args = parser.parse_args()
    out = Path(args.out)
    d = kelvane.load(ROOT / "examples" / "organic-film" / "data.dat")
    data = (d.q, d.r, d.dr, d.dq, d.dq_kind)
    parallel, threads = plan(args.runs)
    print(f"{cores()} processors; {args.runs} runs of {args.iterations} iterations")

    t = time.monotonic()
    kelvane.ensemble(*data[:4], dq_kind=data[4], runs=args.runs, iterations=args.iterations, seed=1,
                     folder=out / f"sized-{time.time_ns()}", progress=False, **SETTINGS)
    sized = time.monotonic() - t
    print(f"sized to the processors ({parallel} runs at once x {threads} threads): {sized:.1f} s")

    t = time.monotonic()
    earlier_defaults(data, args.runs, args.iterations, out / f"earlier-{time.time_ns()}")
    earlier = time.monotonic() - t
    print(f"earlier defaults ({min(args.runs, os.cpu_count() or 1)} processes x up to 8 threads, "
          f"starts 1.05 s apart): {earlier:.1f} s")


if __name__ == "__main__":
    main()
