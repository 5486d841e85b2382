"""Posterior sampling: chains of Markov-chain Monte Carlo at the likelihood of the data, run as
the runs of an ensemble are (a process and a run folder each, resumable, local or on Dask), and
the convergence figures across them."""

from pathlib import Path

import numpy as np

from ._ensemble import Ensemble, _checked, _jobs, _run_all
from ._fit import Figures
from ._member import DEFAULT_CHECKPOINT

# Converged when the split R-hat of every quantity followed is below this (Vehtari et al. 2021
# ask 1.01 for final results; 1.05 is the common screening value).
RHAT_LIMIT = 1.05


def split_rhat(chains):
    """Split R-hat of a quantity: `chains` (chains x draws) with each chain cut in halves, the
    root of the pooled variance estimate over the mean within-half variance (Gelman et al.,
    Bayesian Data Analysis, 3rd ed., 11.4). 1 for chains that agree; nan for fewer than 4 draws."""
    x = np.asarray(chains, dtype=float)
    n = x.shape[1] // 2
    if n < 2:
        return float("nan")
    halves = np.concatenate([x[:, :n], x[:, -n:]])
    within = halves.var(axis=1, ddof=1).mean()
    between = n * halves.mean(axis=1).var(ddof=1)
    if within == 0:
        return 1.0 if between == 0 else float("inf")
    pooled = (n - 1) / n * within + between / n
    return float(np.sqrt(pooled / within))


def effective_samples(chains):
    """Effective sample size of a quantity over `chains` (chains x draws): m n over 1 + 2 times
    the sum of the combined autocorrelations, summed in pairs while a pair's sum stays positive
    (Geyer's initial positive sequence; BDA3 11.5)."""
    x = np.asarray(chains, dtype=float)
    m, n = x.shape
    if n < 4:
        return float("nan")
    centred = x - x.mean(axis=1, keepdims=True)
    within = x.var(axis=1, ddof=1).mean()
    pooled = (n - 1) / n * within + x.mean(axis=1).var(ddof=1) if m > 1 else within
    if pooled == 0:
        return float(m * n)
    # autocovariance of each chain at every lag, averaged over the chains
    auto = np.array([np.mean([c[: n - t] @ c[t:] / n for c in centred]) for t in range(n)])
    rho = 1.0 - (within - auto) / pooled
    total, t = 0.0, 1
    while t + 1 < n:
        pair = rho[t] + rho[t + 1]
        if pair <= 0:
            break
        total += pair
        t += 2
    return float(m * n / (1.0 + 2.0 * total))


def sample(q, r, dr, dq=None, samples=400, chains=4, thin=50, burn_in=20000, workers=None, folder="samples", *,
           seed=None, threads=None, client=None, dq_kind=None, checkpoint=DEFAULT_CHECKPOINT, progress=True,
           **settings):
    """Samples the posterior of the profile: `chains` chains, each `burn_in` iterations of the
    usual search (which finds the region of good fits) and then a Markov chain at the
    likelihood exp(-chi^2 / 2) of the data's errors, the boxes' bounds and the smoothness term
    its prior (Fit(sample=True)), of which every `thin`-th state is kept, samples // chains of
    them a chain. The chains start from different film levels, as the runs of an ensemble do,
    run in `folder`/chain-<i> and resume where they were when called again (the same seed gives
    the same samples, interrupted or not). Returns an Ensemble of the kept states (method
    "posterior", `diagnostic` with each followed quantity's split R-hat and effective sample
    size and whether all R-hats are below RHAT_LIMIT); other arguments as kelvane.ensemble's."""
    base = _checked(settings, dq, dq_kind, seed)
    if settings.get("objective") == "selector":
        raise ValueError("the posterior is that of the chi-square: objective must be 'chi2'")
    settings = dict(settings, objective="chi2")  # the burn-in's too: one model in the folder
    samples, chains, thin, burn_in = int(samples), int(chains), int(thin), int(burn_in)
    if chains < 2 or thin < 1 or burn_in < 1 or samples < 4 * chains or int(checkpoint) < 1:
        raise ValueError("sampling needs at least 2 chains, 4 samples a chain, thin and burn_in of 1 or more")
    per_chain = samples // chains
    iterations = burn_in + per_chain * thin
    jobs = _jobs(chains, base, iterations, int(checkpoint), (q, r, dr, dq), dq_kind, settings,
                 sample={"burn_in": burn_in, "thin": thin})
    folders = [Path(folder).resolve() / f"chain-{i}" for i in range(chains)]
    results, threads = _run_all(jobs, folders, iterations, threads, workers, client, progress)

    taken = [res["samples"] for res in results]
    profiles = np.array([s["sld"] for chain in taken for s in chain])
    figures = [Figures(**s["figures"]) for chain in taken for s in chain]
    points = len(q)
    result = Ensemble.of(results[0]["depth"], profiles, curves=[], figures=figures,
                         folders=[str(f) for f in folders], seeds=[job["seed"] for job in jobs], base_seed=base,
                         starts=[res["starts"] for res in results], threads=threads, method="posterior", points=points,
                         values=[s.get("values", {}) for chain in taken for s in chain])
    result.diagnostic = diagnostic(result, chains, burn_in, thin)
    return result


def diagnostic(result, chains, burn_in, thin):
    """The convergence figures of the samples of `result`, `chains` chains of equal length in
    order: split R-hat and effective samples of chi2/N, roughness and thickness."""
    shape = (chains, len(result.figures) // chains)
    followed = {"chi_square": np.reshape([f.chi_square for f in result.figures], shape),
                "roughness": np.reshape([f.roughness for f in result.figures], shape),
                "thickness": result.thicknesses().reshape(shape)}
    rhat = {name: split_rhat(v) for name, v in followed.items()}
    return {
        "rule": (f"{chains} chain{'s' if chains > 1 else ''}; burn-in {burn_in} iterations of the search, then a "
                 f"Markov chain at the likelihood exp(-chi^2/2) kept every {thin} iterations; converged when every "
                 f"split R-hat is below {RHAT_LIMIT}"),
        "chains": chains, "burn_in": burn_in, "thin": thin,
        "split_rhat": rhat,
        "effective_samples": {name: effective_samples(v) for name, v in followed.items()},
        "converged": bool(all(np.isfinite(v) and v < RHAT_LIMIT for v in rhat.values())),
    }
