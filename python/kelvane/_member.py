"""One run of an ensemble: its seed, its run folder and the process that fits it.

The library holds one fit per process, so every run is fitted by a process of its own
(`python -m kelvane._member FOLDER`), started by whoever runs the task: a thread of the local
pool or a Dask worker. The run goes in segments of `checkpoint` iterations; after each one the
state is copied into the run folder and the iterations done are recorded, so a run that is
stopped or killed continues from its last segment and runs only what remains. Every segment
starts from the recorded state with a seed of its own, so a run gives the same files whether or
not it was interrupted, wherever it ran.

Files of a run folder beside the library's own: job.json (the data, settings and seed),
progress.json (iterations done and the attempts made), checkpoint/ (the state after the last
segment), status.json (the iteration reached, for the progress bar) and result.json.
"""

import ctypes
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

MASK64 = (1 << 64) - 1
_GOLDEN = 0x9E3779B97F4A7C15
# the library checkpoints every 5000 iterations itself: a segment never holds more unsaved work
DEFAULT_CHECKPOINT = 5000
# the library's saved state: each checkpoint file, the file pairing each with its values and the
# background copies, which must come back together or a resumed run pairs boxes with a background
# from another moment
_STATE_FILES = ("saved-state.txt", "pop.dat", "pop-background.dat", "BestSASolution.txt",
                "BestSASolution-background.txt")


def _mix(x):
    """SplitMix64's finaliser: a bijection of 64-bit integers that scatters neighbours."""
    x &= MASK64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK64
    return x ^ (x >> 31)


def member_seed(base, index):
    """The seed of run `index` of an ensemble of base seed `base`:
    mix(base + (index + 1) * 0x9E3779B97F4A7C15 mod 2**64), 1 if that is 0."""
    return _mix(int(base) + (int(index) + 1) * _GOLDEN) or 1


def segment_seed(seed, segment):
    """Segment 0 of a run uses the run's seed, segment k > 0 mix(seed + k * 0x9E37...)."""
    return int(seed) if segment == 0 else (_mix(int(seed) + int(segment) * _GOLDEN) or 1)


def _write_json(path, value):
    """Written whole or not at all: a reader never sees half a file."""
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(json.dumps(value), encoding="utf-8")
    os.replace(tmp, path)


def _read_json(path):
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        return None


def job_digest(job):
    return hashlib.sha256(json.dumps(job, sort_keys=True).encode()).hexdigest()


def prepare(folder, job):
    """Writes job.json into the run folder, or checks that the one there is the same run.
    A folder of another run, or one with a checkpoint that no ensemble made, is refused:
    continuing it would mix two fits."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "job.json"
    there = _read_json(path)
    if there is None:
        foreign = [name for name in _STATE_FILES if (folder / name).exists()]
        if foreign:
            raise RuntimeError(f"{folder} holds {foreign[0]} of a fit that is not a run of this ensemble; "
                               "give the ensemble another folder or move that one away")
        _write_json(path, dict(job, digest=job_digest(job)))
    elif there.get("digest") != job_digest(job):
        raise RuntimeError(f"{folder} holds a run of other data, settings, seed or iterations; "
                           "give the ensemble another folder or move that one away")


def status(folder):
    """Iterations done by the run in `folder` as far as it has reported (0 if nothing yet)."""
    try:
        return int(_read_json(Path(folder) / "status.json")["done"])
    except (TypeError, KeyError, ValueError, OSError):
        return 0


def launch(folder, job, threads, cpus=None, timeout=None):
    """Fits the run in `folder` in a process of its own and returns its result.json.
    `threads` is the kernel team size of that process; `cpus` (a list) the processors it may
    use. Raises RuntimeError with the process's message when it fails."""
    prepare(folder, job)
    command = [sys.executable, "-m", "kelvane._member", str(Path(folder).resolve()), "--threads", str(threads)]
    if cpus:
        command += ["--cpus", ",".join(str(c) for c in cpus)]
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    # the package this process imported, so that the run's process finds the same
    env["PYTHONPATH"] = os.pathsep.join([str(Path(__file__).resolve().parent.parent)]
                                        + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    proc = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          timeout=timeout)
    if proc.returncode != 0:
        message = proc.stderr.strip().splitlines()
        raise RuntimeError(f"run {job['index']} in {folder} failed: " + (message[-1] if message else
                                                                         f"exit status {proc.returncode}"))
    return _read_json(Path(folder) / "result.json")


def _die_with_parent():
    # A task whose process is killed must not leave its fit running: the retry fits the folder anew.
    if sys.platform.startswith("linux"):
        PR_SET_PDEATHSIG = 1
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _state_files(folder, saved=None, done=None):
    """The names of the state files in `folder` and, with `saved`, in its record after `done`
    iterations: the fit's own and every tempered replica's."""
    names = set(_STATE_FILES) | {f.name for f in folder.glob("pop-replica*.dat")}
    if saved is not None:
        prefix = f"{done}-"
        names |= {f.name[len(prefix):] for f in saved.glob(prefix + "pop-replica*.dat")}
    return sorted(names)


def _restore(folder, progress):
    """Puts the state recorded after the last segment back, or clears the library's files for a
    run that has none: whatever a killed process left behind is not used."""
    saved = folder / "checkpoint"
    for name in _state_files(folder, saved, progress["done"]):
        target = folder / name
        source = saved / f"{progress['done']}-{name}"
        if progress["done"] and source.exists():
            shutil.copyfile(source, target)
        elif target.exists():
            target.unlink()


def _record(folder, progress, done):
    """Copies the state after `done` iterations into checkpoint/ and then records `done`; the
    state of the previous record stays until the new record is written."""
    saved = folder / "checkpoint"
    saved.mkdir(exist_ok=True)
    for name in _state_files(folder):
        if (folder / name).exists():
            tmp = saved / f"{done}-{name}.tmp"
            shutil.copyfile(folder / name, tmp)
            os.replace(tmp, saved / f"{done}-{name}")
    previous = progress["done"]
    progress["done"] = done
    _write_json(folder / "progress.json", progress)
    for name in _state_files(folder, saved, previous):
        old = saved / f"{previous}-{name}"
        if previous != done and old.exists():
            old.unlink()


def _run(folder):
    import numpy as np

    from ._fit import Fit, Layer, Measurement

    job = _read_json(folder / "job.json")
    progress = _read_json(folder / "progress.json") or {"done": 0, "starts": []}
    total, every = int(job["iterations"]), int(job["checkpoint"])
    if progress["done"] >= total and (folder / "result.json").exists():
        return
    progress["done"] = min(progress["done"], total)
    progress["starts"].append(progress["done"])
    _write_json(folder / "progress.json", progress)
    _restore(folder, progress)
    data = [None if job[k] is None else np.array(job[k], dtype=np.float64) for k in ("q", "r", "dr", "dq")]
    last_report = [0.0]

    sampling = job.get("sample")  # {"burn_in": B, "thin": t}: a chain of the posterior after B iterations
    settings = dict(job["settings"])
    for key, kind in (("layers", Layer), ("measurements", Measurement)):
        if settings.get(key):
            settings[key] = [kind(**one) for one in settings[key]]
    while True:
        done = progress["done"]
        segment, count = _segment(done, total, every, sampling)

        def report(figures, done=done):
            now = time.monotonic()
            if now - last_report[0] > 0.5:
                last_report[0] = now
                _write_json(folder / "status.json", {"done": done + figures.iteration + 1, "pid": os.getppid()})

        chain = sampling is not None and done >= sampling["burn_in"]
        with Fit(*data, folder=folder, dq_kind=job["dq_kind"], seed=segment_seed(job["seed"], segment),
                 sample=chain, **settings) as fit:
            if chain and count:
                taken = []
                for k in range(count // sampling["thin"]):
                    figures = fit.run(sampling["thin"], progress=False, poll=0.05,
                                      callback=lambda f, k=k: report(f, done + k * sampling["thin"]))
                    taken.append({"sld": fit.profile("last")[1].tolist(), "figures": vars(figures),
                                  "values": fit.fitted_values("last")})
                # before the record: a segment run again gives these samples again
                _write_json(folder / f"samples-{done}.json", taken)
            else:
                figures = fit.run(count, progress=False, callback=report, poll=0.05) if count else fit.figures
            if done + count >= total:
                depth, sld = fit.profile()
                q, r = fit.curve()
                result = {"index": job["index"], "seed": job["seed"], "iterations": total,
                          "figures": dict(vars(figures), iteration=total - 1),
                          "depth": depth.tolist(), "sld": sld.tolist(), "curve": [q.tolist(), r.tolist()],
                          "starts": progress["starts"], "folder": str(folder),
                          "values": fit.fitted_values()}
                if sampling is not None:
                    result["samples"] = _samples(folder, sampling, total, every)
                # before the record: a run killed in between repeats its last segment, which gives
                # this result again
                _write_json(folder / "result.json", result)
        if count:
            _record(folder, progress, done + count)
        _write_json(folder / "status.json", {"done": progress["done"], "pid": os.getppid()})
        if progress["done"] >= total:
            return


def _segment(done, total, every, sampling):
    """The number of the segment that begins after `done` iterations, and its length. A chain's
    burn-in goes in segments of `every`; its sampling in segments of whole thinning intervals,
    as many as fit in `every` (at least one)."""
    if done >= total:
        return done // every, 0
    if sampling is None or done < sampling["burn_in"]:
        end = total if sampling is None else sampling["burn_in"]
        return done // every, min(every, end - done)
    burn, thin = sampling["burn_in"], sampling["thin"]
    length = thin * max(1, every // thin)
    return -(-burn // every) + (done - burn) // length, min(length, total - done)


def _samples(folder, sampling, total, every):
    """Every sample of the chain in order, from its segments' files."""
    out, done = [], sampling["burn_in"]
    while done < total:
        out += _read_json(folder / f"samples-{done}.json")
        done += _segment(done, total, every, sampling)[1]
    return out


def main(argv=None):
    import argparse

    parser = argparse.ArgumentParser(prog="python -m kelvane._member",
                                     description="Fits one run of an ensemble in its run folder")
    parser.add_argument("folder")
    parser.add_argument("--threads", type=int, required=True)
    parser.add_argument("--cpus", help="processors the run may use, comma-separated")
    args = parser.parse_args(argv)
    _die_with_parent()
    if args.cpus:
        # The library's kernel team is as large as the processors it may run on (at most 8).
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    try:
        _run(Path(args.folder))
    except Exception as e:  # the caller shows the last line of stderr
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
