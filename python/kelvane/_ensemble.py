"""Independent fits of one curve, for an honest picture of how well a
free-form profile is determined."""

import math
import os
import time
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from multiprocessing import get_context
from pathlib import Path

import numpy as np

from ._settings import DEFAULT_ITERATIONS


@dataclass
class Ensemble:
    depth: np.ndarray        # common depth grid
    profiles: np.ndarray     # runs x depth, SLD
    curves: list             # (q, r) of every run
    figures: list            # final Figures of every run
    median: np.ndarray       # median SLD at each depth
    low: np.ndarray          # 16th percentile: with `high` the central 68 % of the runs
    high: np.ndarray
    folders: list


def _one_run(args):
    index, start_at, q, r, dr, dq, folder, iterations, settings = args
    # The library seeds its generator from the clock in whole seconds: each
    # run starts in a second of its own so that no two repeat each other.
    delay = start_at - time.time()
    if delay > 0:
        time.sleep(delay)
    from ._fit import Fit

    with Fit(q, r, dr, dq, folder=folder, **settings) as fit:
        figures = fit.run(iterations, progress=False)
        depth, sld = fit.profile()
        cq, cr = fit.curve()
    return index, depth, sld, (cq, cr), figures


def ensemble(q, r, dr, dq=None, runs=8, iterations=DEFAULT_ITERATIONS, workers=None, folder="ensemble",
             **settings):
    """Runs `runs` fits with different seeds in separate processes (one fit
    a process), each in `folder`/run-<i>, and returns every profile, curve
    and figure set with the median profile and the central 68 % band."""
    workers = workers or min(runs, os.cpu_count() or 1)
    base = Path(folder)
    first = math.ceil(time.time()) + 1.0
    jobs = [(i, first + i * 1.05, q, r, dr, dq, str(base / f"run-{i}"), iterations, settings) for i in range(runs)]
    results = [None] * runs
    with ProcessPoolExecutor(max_workers=workers, mp_context=get_context("spawn")) as pool:
        for index, depth, sld, curve, figures in pool.map(_one_run, jobs):
            results[index] = (depth, sld, curve, figures)
    depth = results[0][0]
    profiles = np.array([res[1] for res in results])
    for i in range(runs):
        for j in range(i):
            if np.array_equal(profiles[i], profiles[j]):
                raise RuntimeError(f"runs {j} and {i} repeated each other: their seeds were the same")
    return Ensemble(depth=depth, profiles=profiles, curves=[res[2] for res in results],
                    figures=[res[3] for res in results], median=np.median(profiles, axis=0),
                    low=np.percentile(profiles, 16, axis=0), high=np.percentile(profiles, 84, axis=0),
                    folders=[job[6] for job in jobs])


def plot_ensemble(result, ax=None, truth=None):
    """The band of the runs' profiles with their median (and `truth`, a
    (depth, sld) pair, when known)."""
    import matplotlib.pyplot as plt

    if ax is None:
        fig, ax = plt.subplots(figsize=(6, 4))
    else:
        fig = ax.figure
    for p in result.profiles:
        ax.plot(result.depth, p, color="0.75", lw=0.6)
    ax.fill_between(result.depth, result.low, result.high, color="C0", alpha=0.35, label="central 68 % of runs")
    ax.plot(result.depth, result.median, color="C0", label="median")
    if truth is not None:
        ax.plot(truth[0], truth[1], "k--", lw=1, label="model of the data")
    ax.set_xlabel("depth (Å)")
    ax.set_ylabel("SLD (10⁻⁶ Å⁻²)")
    ax.legend()
    fig.tight_layout()
    return fig
