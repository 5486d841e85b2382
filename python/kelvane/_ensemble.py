"""Independent fits of one curve, for an honest picture of how well a free-form profile is
determined: in a local pool of processes or as Dask tasks on a cluster."""

import dataclasses
import json
import math
import os
import secrets
import threading
import time
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from ._fit import Figures
from ._guess import guess
from ._member import DEFAULT_CHECKPOINT, MASK64, job_digest, launch, member_seed, status
from ._settings import DEFAULT_ITERATIONS, KEYWORDS

MAX_KERNEL_THREADS = 8  # the library's kernel team is never larger


def band_runs(share):
    """The fewest runs for a central band of `share` % at each depth: 2 / (1 - share), so that
    at least one run is expected beyond each of its edges (7 for 68 %, 40 for 95 %); with fewer,
    the percentiles are the extreme runs and the band is not drawn."""
    return math.ceil(2.0 / (1.0 - share / 100.0) - 1e-9)


def _band(values, share):
    """The central `share` % band of `values` (runs x points) at each point, as (low, high), or
    (None, None) with fewer runs than band_runs(share)."""
    if len(values) < band_runs(share):
        return None, None
    edge = 50.0 * (1.0 - share / 100.0)
    return np.percentile(values, edge, axis=0), np.percentile(values, 100.0 - edge, axis=0)


def _interval(values, enough):
    """Median of `values` and, with runs `enough` for a band, their 16th and 84th percentiles."""
    values = np.asarray(values, dtype=float)
    if enough:
        return float(np.median(values)), float(np.percentile(values, 16)), float(np.percentile(values, 84))
    return float(np.median(values)), None, None


# Runs fit the data equally well when their chi2/N lies within sqrt(2 / N) of the best run's: one
# standard deviation of the chi-square per point of N points. Two such runs share a family when
# their profiles differ by at most FAMILY_DISTANCE of the median profile's SLD range, as the root
# mean square over the depth grid, joined transitively (single linkage).
FAMILY_DISTANCE = 0.05


@dataclass
class Family:
    """Runs whose profiles are alike and fit the data equally well."""

    runs: list             # their numbers in the ensemble
    share: float           # of all the ensemble's runs
    median: np.ndarray     # their median profile
    chi_square: float      # the lowest chi2/N among them


@dataclass
class Ensemble:
    """Every run's profile, curve, figures and seed, with the median profile and the bands that
    hold the central 68 % and 95 % of the runs at each depth (depth in Å, SLD in the unit of the
    settings, 1e-6/Å² by default)."""

    depth: np.ndarray        # common depth grid
    profiles: np.ndarray     # runs x depth, SLD
    curves: list             # (q, r) of every run
    figures: list            # final Figures of every run
    median: np.ndarray       # median SLD at each depth
    low: np.ndarray          # 16th percentile: with `high` the central 68 % of the runs
    high: np.ndarray
    folders: list
    seeds: list = field(default_factory=list)
    base_seed: int = None
    low95: np.ndarray = None  # 2.5th and 97.5th percentiles
    high95: np.ndarray = None
    starts: list = field(default_factory=list)  # iteration at which each attempt of each run began
    threads: int = None
    method: str = "ensemble of independent fits"
    diagnostic: dict = None  # a posterior's convergence figures (kelvane.sample)
    points: int = None       # the N of chi2/N, where no curve gives it
    values: list = field(default_factory=list)  # every run's Fit.fitted_values(): known layers, further curves

    @classmethod
    def of(cls, depth, profiles, **fields):
        """An ensemble of these profiles (runs x depth) with their median and the bands its runs
        are enough for (band_runs)."""
        profiles = np.asarray(profiles)
        (low, high), (low95, high95) = _band(profiles, 68), _band(profiles, 95)
        return cls(depth=np.asarray(depth), profiles=profiles, median=np.median(profiles, axis=0), low=low,
                   high=high, low95=low95, high95=high95, **fields)

    def band_note(self, share):
        """Why the `share` % band is missing, or None when it is there."""
        if len(self.profiles) >= band_runs(share):
            return None
        return (f"{len(self.profiles)} runs are too few for a {share} % band: it needs at least "
                f"{band_runs(share)}, so that runs lie beyond both of its edges")

    def subset(self, runs):
        """The ensemble of the runs numbered in `runs` alone."""
        runs = list(runs)
        def pick(values):
            return [values[i] for i in runs] if values else values
        return Ensemble.of(self.depth, self.profiles[runs], curves=pick(self.curves), figures=pick(self.figures),
                           folders=pick(self.folders), seeds=pick(self.seeds), base_seed=self.base_seed,
                           starts=pick(self.starts), threads=self.threads, values=pick(self.values))

    @property
    def spread(self):
        """Half the width of the 68 % band at each depth: one standard deviation for a normal
        spread; None without the band."""
        return None if self.low is None else 0.5 * (self.high - self.low)

    def thicknesses(self, tolerance=None):
        """Total thickness of every run's film: from the backing edge (the last depth where the
        profile differs from the substrate's SLD by more than `tolerance`) up to the first depth
        where it differs from the superphase's by more. `tolerance` is in SLD units, by default
        a tenth of the median profile's SLD range; the edges so found include the interfaces'
        roughness."""
        tolerance = self._tolerance(tolerance)
        out = []
        for p in self.profiles:
            top = np.nonzero(np.abs(p - p[0]) > tolerance)[0]
            back = np.nonzero(np.abs(p - p[-1]) > tolerance)[0]
            if not (len(top) and len(back)) or top[0] == 0 or back[-1] == len(p) - 1:
                out.append(0.0)
                continue
            # each edge halfway between the last sample of one side and the first of the other
            d = self.depth
            out.append(0.5 * (d[back[-1]] + d[back[-1] + 1]) - 0.5 * (d[top[0] - 1] + d[top[0]]))
        return np.array(out)

    def mean_slds(self, start, stop):
        """Every run's mean SLD over the depths from `start` to `stop`."""
        inside = (self.depth >= min(start, stop)) & (self.depth <= max(start, stop))
        if not inside.any():
            raise ValueError(f"no depth of the profile lies between {start} and {stop} "
                             f"(the profile spans {self.depth[0]:g} to {self.depth[-1]:g})")
        return self.profiles[:, inside].mean(axis=1)

    def coverage(self, truth, start=None, stop=None, band=68):
        """Share of the depths (from `start` to `stop`) where `truth`, an SLD at each depth of the
        grid, lies inside the 68 % (or 95 %) band."""
        truth = np.asarray(truth, dtype=float)
        low, high = (self.low, self.high) if band == 68 else (self.low95, self.high95)
        if low is None:
            raise ValueError(self.band_note(band))
        inside = np.ones_like(self.depth, dtype=bool)
        if start is not None:
            inside &= self.depth >= start
        if stop is not None:
            inside &= self.depth <= stop
        return float(((truth >= low) & (truth <= high))[inside].mean())

    def _tolerance(self, tolerance):
        return 0.1 * float(np.ptp(self.median)) if tolerance is None else float(tolerance)

    def summary(self, mean_range=None, tolerance=None):
        """The numbers quoted from an ensemble: median and 68 % interval over the runs of the total
        thickness and, for a depth range (start, stop), of the mean SLD."""
        enough = self.band_note(68) is None
        def quoted(values):
            median, low, high = _interval(values, enough)
            return {"median": median, "low": low, "high": high}
        out = {"thickness": dict(quoted(self.thicknesses(tolerance)), tolerance=self._tolerance(tolerance))}
        if mean_range is not None:
            out["mean_sld"] = dict(quoted(self.mean_slds(*mean_range)), range=[float(v) for v in mean_range])
        return out

    def parameters(self, mean_range=None, tolerance=None):
        """Every fitted number's median and 68 % interval over the runs (lo68 and hi68 None with
        fewer runs than a 68 % band needs): the roughness, the scale and background where the
        runs report them, the total thickness, for a depth range the mean SLD, and the fitted
        values of known layers and further measurements (Fit.fitted_values)."""
        enough = self.band_note(68) is None
        values = {"thickness": self.thicknesses(tolerance)}
        for name in ("roughness", "scale", "background"):
            v = [getattr(f, name) for f in self.figures]
            if v and all(x is not None for x in v):
                values[name] = v
        if mean_range is not None:
            values["mean_sld"] = self.mean_slds(*mean_range)
        if self.values and all(v.keys() == self.values[0].keys() for v in self.values):
            values.update({name: [v[name] for v in self.values] for name in self.values[0]})
        out = {}
        for name, v in values.items():
            median, low, high = _interval(v, enough)
            out[name] = {"median": median, "lo68": low, "hi68": high}
        return out

    def families(self, points=None, distance=None):
        """The families of distinct profiles among the runs that fit the data equally well (see
        FAMILY_DISTANCE), the largest first. `points`: the N of chi2/N (by default the length of
        the first run's curve); `distance`: the largest RMS SLD difference within a family (by
        default FAMILY_DISTANCE times the median profile's SLD range)."""
        if not self.figures:
            return []
        chi = np.array([f.chi_square for f in self.figures], dtype=float)
        if points is None:
            points = self.points or (len(self.curves[0][0]) if self.curves else 0)
        if points < 1:
            raise ValueError("the number of fitted points is needed for the margin of chi2/N")
        margin = math.sqrt(2.0 / points)
        fit = [i for i in np.argsort(chi, kind="stable") if chi[i] <= chi.min() + margin]
        limit = FAMILY_DISTANCE * float(np.ptp(self.median)) if distance is None else float(distance)
        parent = {i: i for i in fit}
        def root(i):
            while parent[i] != i:
                parent[i] = parent[parent[i]]
                i = parent[i]
            return i
        for a, i in enumerate(fit):
            for j in fit[a + 1:]:
                if np.sqrt(np.mean((self.profiles[i] - self.profiles[j]) ** 2)) <= limit:
                    parent[root(j)] = root(i)
        groups = {}
        for i in fit:
            groups.setdefault(root(i), []).append(int(i))
        out = [Family(runs=sorted(g), share=len(g) / len(self.profiles),
                      median=np.median(self.profiles[g], axis=0), chi_square=float(chi[g].min()))
               for g in groups.values()]
        return sorted(out, key=lambda f: (-len(f.runs), f.chi_square))

    def curve_bands(self):
        """(q, median, lo68, hi68, lo95, hi95) of the runs' calculated curves at each q (a band
        None with too few runs for it), or None without curves or when the runs' q differ."""
        if not self.curves or any(not np.array_equal(c[0], self.curves[0][0]) for c in self.curves):
            return None
        r = np.array([c[1] for c in self.curves], dtype=float)
        return (np.asarray(self.curves[0][0], dtype=float), np.median(r, axis=0)) + _band(r, 68) + _band(r, 95)

    def write_tables(self, folder):
        """ensemble-profile.txt (depth, median, lo68, hi68, lo95, hi95) and, with curves on one q
        grid, ensemble-curve.txt (q and the same of R): text columns, NaN for a band the runs are
        too few for. Returns the paths written."""
        folder = Path(folder)
        def write(name, head, columns):
            n = len(columns[0])
            cols = [np.full(n, np.nan) if c is None else np.asarray(c, dtype=float) for c in columns]
            path = folder / name
            tmp = path.with_name(path.name + ".tmp")
            np.savetxt(tmp, np.column_stack(cols), fmt="%.10g", header=head, encoding="utf-8")
            os.replace(tmp, path)
            return path
        bands = f"median lo68 hi68 lo95 hi95 over {len(self.profiles)} runs (NaN: too few runs for the band)"
        out = [write("ensemble-profile.txt", "depth/Å SLD/1e-6Å⁻²: " + bands,
                     [self.depth, self.median, self.low, self.high, self.low95, self.high95])]
        curve = self.curve_bands()
        if curve is not None:
            out.append(write("ensemble-curve.txt", "Q/Å⁻¹ R: " + bands, list(curve)))
        return out

    def uncertainty(self, mean_range=None, tolerance=None, points=None):
        """The `uncertainty` record of ensemble.json: how it was made, the median profile with its
        bands (None where the runs are too few), every fitted number's median and 68 % interval,
        and the families of equally good profiles."""
        def listed(a):
            return None if a is None else [float(x) for x in a]
        families = self.families(points) if self.figures else []
        curve = self.curve_bands()
        return {"method": self.method,
                "samples": len(self.profiles),
                "diagnostic": dict(self.diagnostic or {}, runs_for_band={"68": band_runs(68), "95": band_runs(95)},
                                   bands_missing={f"band{b}": self.band_note(b) for b in (68, 95)
                                                  if self.band_note(b)}),
                "profile": {"depth": listed(self.depth), "median": listed(self.median), "lo68": listed(self.low),
                            "hi68": listed(self.high), "lo95": listed(self.low95), "hi95": listed(self.high95)},
                "curve": None if curve is None else dict(zip(("q", "median", "lo68", "hi68", "lo95", "hi95"),
                                                             (listed(c) for c in curve))),
                "parameters": self.parameters(mean_range, tolerance),
                "families": [{"runs": f.runs, "share": f.share, "chi_square": f.chi_square,
                              "median": listed(f.median)} for f in families]}

    def save(self, path, mean_range=None, tolerance=None, extra=None):
        """Writes ensemble.json: every run's figures and seed (of a posterior: every chain's seed
        and folder under "runs", every sample's chain and figures under "samples"), the median
        profile, the 68 % and 95 % bands and the spread at each depth, and the summary."""
        thickness = self.thicknesses(tolerance)
        sampled = self.method == "posterior"
        value = {"units": {"depth": "Å", "sld": "1e-6/Å²"}, "base_seed": self.base_seed, "threads_per_run": self.threads}
        if sampled:
            per_chain = len(self.profiles) // max(1, len(self.folders))
            value["runs"] = [{"index": c, "seed": self.seeds[c], "folder": str(self.folders[c]),
                              "attempts_started_at": self.starts[c] if self.starts else None}
                             for c in range(len(self.folders))]
            value["samples"] = [{"chain": i // per_chain, "figures": vars(self.figures[i]),
                                 "thickness": float(thickness[i])} for i in range(len(self.profiles))]
        else:
            value["runs"] = [{"index": i, "seed": self.seeds[i], "folder": str(self.folders[i]),
                              "figures": vars(self.figures[i]), "attempts_started_at": self.starts[i],
                              "thickness": float(thickness[i])} for i in range(len(self.profiles))]
        value.update({"depth": self.depth.tolist(),
                      "median": self.median.tolist(),
                      "band68": None if self.low is None else {"low": self.low.tolist(), "high": self.high.tolist()},
                      "band95": None if self.low95 is None else {"low": self.low95.tolist(), "high": self.high95.tolist()},
                      "bands_missing": {f"band{b}": self.band_note(b) for b in (68, 95) if self.band_note(b)},
                      "spread": None if self.spread is None else self.spread.tolist(),
                      "summary": self.summary(mean_range, tolerance),
                      "uncertainty": self.uncertainty(mean_range, tolerance)})
        value.update(extra or {})
        path = Path(path)
        tmp = path.with_name(path.name + ".tmp")
        tmp.write_text(json.dumps(value, indent=1, ensure_ascii=False), encoding="utf-8")
        os.replace(tmp, path)


def cores():
    """Processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def plan(runs, threads=None, workers=None, available=None):
    """(runs in parallel, kernel threads per run) for `available` processors: without `threads`,
    the processors shared out among the runs that can run at once (at most 8 a run); never more
    threads in all than processors."""
    available = available or cores()
    if threads is not None and not 1 <= int(threads) <= min(available, MAX_KERNEL_THREADS):
        raise ValueError(f"threads must be from 1 to {min(available, MAX_KERNEL_THREADS)} "
                         f"(the processors here, at most {MAX_KERNEL_THREADS}), not {threads}")
    if workers is not None and int(workers) < 1:
        raise ValueError(f"workers must be 1 or more, not {workers}")
    if threads is None:
        at_once = min(runs, int(workers or available), available)
        threads = max(1, min(MAX_KERNEL_THREADS, available // at_once))
    threads = int(threads)
    parallel = min(runs, max(1, available // threads))
    if workers is not None:
        if int(workers) * threads > available:
            raise ValueError(f"{workers} runs at once of {threads} threads each need {int(workers) * threads} "
                             f"processors; this machine gives {available}")
        parallel = min(parallel, int(workers))
    return parallel, threads


class _Slots:
    """Hands out disjoint sets of processors to the runs that run at once in this process."""

    def __init__(self):
        self._lock = threading.Lock()
        self._used = set()

    def take(self, threads, offset=0):
        available = sorted(os.sched_getaffinity(0))
        with self._lock:
            slot = 0
            while slot in self._used:
                slot += 1
            self._used.add(slot)
        first = offset + slot * threads
        cpus = available[first:first + threads]
        return slot, (cpus if len(cpus) == threads else None)

    def give(self, slot):
        with self._lock:
            self._used.discard(slot)


_slots = _Slots()


def _pinned_launch(folder, job, threads, offset=0):
    # The library sizes its kernel team by the processors it may use; pinning each run to
    # processors of its own gives it `threads` of them.
    slot, cpus = _slots.take(threads, offset)
    try:
        return launch(folder, job, threads, cpus)
    finally:
        _slots.give(slot)


def dask_task(folder, job, threads, plans):
    """A Dask task: fits one run in a process of its own with the kernel threads the worker's
    share of its machine allows (`plans`: worker address -> (threads, first processor))."""
    from distributed import get_worker

    worker = get_worker()
    own_threads, offset = plans.get(worker.address, (None, 0))
    if own_threads is None:  # a worker that joined after the ensemble was planned
        own_threads = max(1, min(MAX_KERNEL_THREADS, cores() // max(1, worker.state.nthreads)))
    return _pinned_launch(folder, job, threads or own_threads, offset)


def _dask_plans(client, threads):
    """Per worker: kernel threads of a run and its first processor, sharing every machine's
    processors among the task slots of its workers."""
    info = client.scheduler_info()["workers"]
    procs = client.run(cores)
    hosts = {}
    for address in sorted(info):
        hosts.setdefault(info[address]["host"], []).append(address)
    plans = {}
    for host, addresses in hosts.items():
        slots = sum(info[a]["nthreads"] for a in addresses)
        available = max(procs.get(a, 1) for a in addresses)
        per_run = threads or max(1, min(MAX_KERNEL_THREADS, available // slots))
        if per_run * slots > available:
            raise ValueError(f"{host}: {slots} task slots of {per_run} threads each need {per_run * slots} "
                             f"processors, the machine gives {available}; start its workers with fewer "
                             "threads (--nthreads) or ask for fewer threads per run")
        offset = 0
        for a in addresses:
            plans[a] = (per_run, offset)
            offset += info[a]["nthreads"] * per_run
    return plans


class _Bar:
    """One bar for the whole ensemble: iterations over all runs (so its rate is the ensemble's),
    with the runs done."""

    def __init__(self, runs, iterations, enabled):
        self.runs, self.total, self.count = runs, runs * iterations, 0
        self.shown, self.bar, self.last = 0, None, 0.0
        if not enabled:
            self.enabled = False
            return
        self.enabled = True
        self.start = time.monotonic()
        try:
            import sys

            from tqdm import tqdm

            self.bar = tqdm(total=self.total, unit="it", file=sys.stderr, dynamic_ncols=True, desc="ensemble")
        except ImportError:
            pass

    def update(self, done, finished):
        if not self.enabled:
            return
        done = max(self.shown, min(done, self.total))
        text = f"runs done {finished}/{self.runs}"
        if self.bar is not None:
            self.bar.update(done - self.shown)
            self.bar.set_postfix_str(text)
        elif time.monotonic() - self.last > 5.0 or finished == self.runs:
            import sys

            rate = done / max(1e-9, time.monotonic() - self.start)
            print(f"{done}/{self.total} iterations, {rate:.0f}/s, {text}", file=sys.stderr)
            self.last = time.monotonic()
        self.shown = done

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _connect(client, security=None):
    """The Client for `client` (a Client, an address or None) and whether it is ours to close.
    Without `security` an address is reached with Dask's own configuration."""
    if client is None or not isinstance(client, str):
        return client, False
    try:
        from distributed import Client
    except ImportError:
        raise ImportError("a scheduler address needs Dask's distributed package "
                          "(Debian: python3-distributed)") from None
    return Client(client, security=security), True


# Fit's keywords beyond the record's fields, passed on to every run
_FIT_OPTIONS = ("background", "smoothness", "fast_scoring", "background_bounds", "background_move_percent", "auto",
                "probe", "box_sld_bounds", "resolution", "objective", "moves", "replicas", "layers",
                "measurements", "profile_model")


def _starts(runs, base, q, r, dr, dq, dq_kind, settings):
    """The film level each run starts from: the set-up's for run 0, and for the others one
    drawn from the run's seed over the inner four fifths of the boxes' range, so that the runs
    explore from different films and not only with different seeds. Nothing when the start or
    the set-up is the caller's."""
    if "film_sld" in settings or not settings.get("auto", True):
        return [{} for _ in range(runs)]
    low, high = settings.get("box_sld_bounds") or guess(q, r, dr, dq, dq_kind, settings.get("probe")).box_sld_bounds
    return [{}] + [{"film_sld": low + (0.1 + 0.8 * (member_seed(base, i) >> 11) / 2.0**53) * (high - low)}
                   for i in range(1, runs)]


def ensemble(q, r, dr, dq=None, runs=8, iterations=DEFAULT_ITERATIONS, workers=None, folder="ensemble", *,
             seed=None, threads=None, client=None, dq_kind=None, checkpoint=DEFAULT_CHECKPOINT,
             progress=True, **settings):
    """Runs `runs` independent fits, each in a process of its own and in `folder`/run-<i>, and
    returns every profile, curve, figure set and seed with the median profile and the 68 % and
    95 % bands.

    Run i has the seed member_seed(seed, i) (seed: 1 .. 2**64 - 1; None draws one, kept in the
    result), so an ensemble repeats exactly for the same seed and threads per run. `client`:
    None for a pool of local processes (at most `workers` at once; it listens on no port), a
    dask.distributed Client (for TLS: Client(address, security=distributed.security.Security(...)))
    or a scheduler address ("tls://host:8786", secured by Dask's configuration) to make every run
    a Dask task; the folder must then be on storage that every worker reaches. `threads`: kernel
    threads per run (by default the processors shared out among the runs that run at once). Each run records its state every
    `checkpoint` iterations: a run that is stopped, or whose worker is lost, continues from
    there when it is run again (by Dask's retry, or by calling ensemble again on the folder)."""
    base = _checked(settings, dq, dq_kind, seed)
    runs, iterations, checkpoint = int(runs), int(iterations), int(checkpoint)
    if runs < 1 or iterations < 1 or checkpoint < 1:
        raise ValueError("runs, iterations and checkpoint must be 1 or more")
    jobs = _jobs(runs, base, iterations, checkpoint, (q, r, dr, dq), dq_kind, settings)
    folders = [Path(folder).resolve() / f"run-{i}" for i in range(runs)]
    results, threads = _run_all(jobs, folders, iterations, threads, workers, client, progress)
    profiles = np.array([res["sld"] for res in results])
    for i in range(runs):
        for j in range(i):
            if np.array_equal(profiles[i], profiles[j]):
                raise RuntimeError(f"runs {j} and {i} repeated each other: their seeds were the same")
    return Ensemble.of(results[0]["depth"], profiles,
                       curves=[(np.array(res["curve"][0]), np.array(res["curve"][1])) for res in results],
                       figures=[Figures(**res["figures"]) for res in results], folders=[str(f) for f in folders],
                       seeds=[job["seed"] for job in jobs], base_seed=base, starts=[res["starts"] for res in results],
                       threads=threads, values=[res.get("values", {}) for res in results])


def _jobs(runs, base, iterations, checkpoint, curve, dq_kind, settings, **extra):
    """The job of each run: its seed, the data (q, r, dr, dq), its settings with its start, and
    `extra` keys."""
    data = [None if v is None else np.asarray(v, dtype=np.float64).tolist() for v in curve]
    starts = _starts(runs, base, *curve, dq_kind, settings)
    return [dict({"index": i, "seed": member_seed(base, i), "iterations": iterations, "checkpoint": checkpoint,
                  "q": data[0], "r": data[1], "dr": data[2], "dq": data[3], "dq_kind": dq_kind,
                  "settings": dict(_stored(settings), **starts[i])}, **extra)
            for i in range(runs)]


def _stored(settings):
    """`settings` as job.json keeps them: known layers and further measurements as plain
    tables (the run makes them Layers and Measurements again)."""
    def table(item):
        return {k: v.tolist() if isinstance(v, np.ndarray) else v
                for k, v in (dataclasses.asdict(item) if dataclasses.is_dataclass(item) else dict(item)).items()}
    out = dict(settings)
    for key in ("layers", "measurements"):
        if out.get(key):
            out[key] = [table(item) for item in out[key]]
    return out


def _checked(settings, dq, dq_kind, seed):
    """The base seed, after the checks every set of runs shares."""
    unknown = set(settings) - set(KEYWORDS) - set(_FIT_OPTIONS)
    if unknown:
        raise TypeError(f"unknown settings: {', '.join(sorted(unknown))}")
    if settings.get("smoothness") == "auto":
        # every run would choose its own lambda, in segments: the runs would not be one ensemble
        raise ValueError("an ensemble takes a fixed smoothness: choose it with one Fit(smoothness='auto') first")
    # as Fit: what a dQ array holds is said, not assumed
    if dq is not None and dq_kind is None:
        raise ValueError("dq needs dq_kind: 'sigma' (one standard deviation) or 'fwhm'")
    base = (secrets.randbits(64) or 1) if seed is None else int(seed)
    if not 0 < base <= MASK64:
        raise ValueError(f"seed must be an integer from 1 to 2**64 - 1, not {seed}")
    return base


def _run_all(jobs, folders, iterations, threads, workers, client, progress):
    """Runs every job in its folder, in the local pool or as Dask tasks; their results and the
    threads each had."""
    runs = len(jobs)
    client, own_client = _connect(client)
    bar = _Bar(runs, iterations, progress)
    try:
        if client is None:
            parallel, threads = plan(runs, threads, workers)
            pool = ThreadPoolExecutor(max_workers=parallel)
            futures = {pool.submit(_pinned_launch, folders[i], jobs[i], threads): i for i in range(runs)}
            results = _collect(futures, folders, bar, lambda: pool.shutdown(cancel_futures=True))
            pool.shutdown()
        else:
            if threads is not None and not 1 <= int(threads) <= MAX_KERNEL_THREADS:
                raise ValueError(f"threads must be from 1 to {MAX_KERNEL_THREADS}, not {threads}")
            threads = None if threads is None else int(threads)
            plans = _dask_plans(client, threads)
            futures = {client.submit(dask_task, str(folders[i]), jobs[i], threads, plans, pure=False,
                                     key=f"kelvane-run-{i}-{job_digest(jobs[i])[:12]}"): i for i in range(runs)}
            results = _collect(futures, folders, bar, lambda: client.cancel(list(futures)))
            threads = threads or next(iter(plans.values()), (None,))[0]
    finally:
        bar.close()
        if own_client:
            client.close()
    return results, threads


def _collect(futures, folders, bar, cancel):
    """Waits for every run, keeping the bar up to date from the runs' status files; the first
    failure cancels what has not started and is raised."""
    results = [None] * len(folders)
    pending = set(futures)
    try:
        while pending:
            done, pending = _wait(pending)
            for f in done:
                results[futures[f]] = f.result()
            finished = sum(r is not None for r in results)
            bar.update(sum(status(folder) for folder in folders), finished)
    except BaseException:
        cancel()
        raise
    return results


def _wait(pending, timeout=0.5):
    if hasattr(next(iter(pending)), "key"):  # Dask futures
        from distributed import wait as dask_wait

        try:
            done, not_done = dask_wait(list(pending), timeout=timeout, return_when="FIRST_COMPLETED")
        except TimeoutError:
            return set(), pending
        return set(done), set(not_done)
    return wait(pending, timeout=timeout, return_when=FIRST_COMPLETED)


def plot_ensemble(result, ax=None, truth=None):
    """The runs' profiles with their median and the 68 % and 95 % bands (and `truth`, a
    (depth, sld) pair, when known)."""
    import matplotlib.pyplot as plt

    if ax is None:
        fig, ax = plt.subplots(figsize=(6, 4))
    else:
        fig = ax.figure
    for p in result.profiles:
        ax.plot(result.depth, p, color="0.75", lw=0.6)
    if result.low95 is not None:
        ax.fill_between(result.depth, result.low95, result.high95, color="C0", alpha=0.15,
                        label="central 95 % of runs")
    if result.low is not None:
        ax.fill_between(result.depth, result.low, result.high, color="C0", alpha=0.35, label="central 68 % of runs")
    missing = [b for b in (68, 95) if result.band_note(b)]
    if missing:  # said where the band would be
        ax.plot([], [], " ", label="; ".join(f"no {b} % band: {band_runs(b)} runs needed" for b in missing)
                                   + f" ({len(result.profiles)} here)")
    ax.plot(result.depth, result.median, color="C0", label="median")
    families = result.families() if result.figures and result.curves else []
    if len(families) > 1:  # profiles that fit equally well but differ
        for k, f in enumerate(families):
            ax.plot(result.depth, f.median, color=f"C{k + 1}", lw=1.2,
                    label=f"family {k + 1}: {len(f.runs)} runs ({100 * f.share:.0f} %), χ²/N {f.chi_square:.3g}")
    if truth is not None:
        ax.plot(truth[0], truth[1], "k--", lw=1, label="model of the data")
    ax.set_xlabel("depth (Å)")
    ax.set_ylabel("SLD (10⁻⁶ Å⁻²)")
    ax.legend()
    fig.tight_layout()
    return fig
