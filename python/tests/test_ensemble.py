"""Ensembles in the local pool: seeds, sizing, resuming, the command."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import kelvane
from conftest import ROOT
from kelvane import _ensemble, _member

from test_kelvane import SMALL, synthetic


def tiny_ensemble(folder, runs=2, iterations=300, seed=11, **kw):
    q, r, dr = synthetic(30)
    return kelvane.ensemble(q, r, dr, runs=runs, iterations=iterations, checkpoint=100, seed=seed, threads=1,
                            folder=folder, progress=False, **SMALL, **kw)


def wait_for(condition, what, deadline=60.0):
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def kill_after_record(reference, run, done):
    """Runs the job of the run folder `reference` in `run` by the run's own process, killed as
    soon as it has recorded `done` iterations or more."""
    job = json.loads((reference / "job.json").read_text())
    job.pop("digest")
    _member.prepare(run, job)
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    proc = subprocess.Popen([sys.executable, "-m", "kelvane._member", str(run), "--threads", "1"], env=env)
    try:
        wait_for(lambda: (json.loads((run / "progress.json").read_text())["done"] >= done
                          if (run / "progress.json").exists() else False), f"a record of {done} iterations")
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.wait()


STATE_FILES = ("saved-state.txt", "pop.dat", "pop-background.dat", "BestSASolution.txt",
               "BestSASolution-background.txt")


def files_of(folder):
    """The state files of a run folder (BestSASolution.txt is there once a checkpoint found a new best)."""
    return {name: (folder / name).read_bytes() for name in STATE_FILES if (folder / name).exists()}


def test_a_resumed_run_takes_every_state_file_from_its_record(tmp_path):
    """A process killed after its fit saved but before the record leaves newer files behind; the
    resumed run takes them all from the record, the background beside the boxes and the tempered
    replicas' states included, and a replica the record does not hold is not kept."""
    run = tmp_path / "run-0"
    (run / "checkpoint").mkdir(parents=True)
    replicas = ("pop-replica1.dat", "pop-replica1-background.dat")
    for name in STATE_FILES + replicas:
        (run / "checkpoint" / f"100-{name}").write_text(f"recorded {name}")
        (run / name).write_text("saved after the record")
    (run / "pop-replica2.dat").write_text("saved after the record")
    _member._restore(run, {"done": 100})
    assert files_of(run) == {name: f"recorded {name}".encode() for name in STATE_FILES}
    for name in replicas:
        assert (run / name).read_text() == f"recorded {name}"
    assert not (run / "pop-replica2.dat").exists()

    # a record keeps the replicas' states, and a newer record replaces the older one's
    for name in replicas:
        (run / name).write_text(f"after 200 {name}")
    progress = {"done": 100, "starts": [0]}
    _member._record(run, progress, 200)
    assert (run / "checkpoint" / "200-pop-replica1.dat").read_text() == "after 200 pop-replica1.dat"
    assert not (run / "checkpoint" / "100-pop-replica1.dat").exists()


@pytest.mark.parametrize("runs,threads,workers,available,expected", [
    (32, None, None, 15, (15, 1)),    # more runs than processors: one thread each
    (4, None, None, 15, (4, 3)),      # few runs share the processors out
    (1, None, None, 15, (1, 8)),      # the library's team is at most 8
    (32, 4, None, 15, (3, 4)),        # as many at once as fit
    (8, 2, 3, 15, (3, 2)),
    (2, None, 1, 4, (1, 4)),
])
def test_plan_never_uses_more_threads_than_processors(runs, threads, workers, available, expected):
    parallel, per_run = _ensemble.plan(runs, threads, workers, available)
    assert (parallel, per_run) == expected
    assert parallel * per_run <= available


@pytest.mark.parametrize("threads,workers,message", [(16, None, "threads must be"), (0, None, "threads must be"),
                                                     (4, 4, "need 16 processors"), (None, 0, "workers")])
def test_plan_refuses_more_threads_than_processors(threads, workers, message):
    with pytest.raises(ValueError, match=message):
        _ensemble.plan(8, threads, workers, 15)


def test_seeds_repeat_the_ensemble_and_every_run_differs(tmp_path):
    a = tiny_ensemble(tmp_path / "a")
    b = tiny_ensemble(tmp_path / "b")
    assert a.seeds == b.seeds == [_member.member_seed(11, i) for i in range(2)]
    assert len(set(a.seeds)) == 2
    for fa, fb in zip(a.folders, b.folders):
        assert (tmp_path / fa / "pop.dat").read_bytes() == (tmp_path / fb / "pop.dat").read_bytes()
    assert not np.array_equal(a.profiles[0], a.profiles[1])
    # two runs are too few for either band: their percentiles would be the runs themselves
    assert a.low is None and a.low95 is None and a.spread is None
    assert "needs at least 7" in a.band_note(68) and "needs at least 40" in a.band_note(95)
    with pytest.raises(ValueError, match="too few for a 95 % band"):
        a.coverage(a.median, band=95)
    assert a.summary()["thickness"]["low"] is None
    c = tiny_ensemble(tmp_path / "c", seed=12)
    assert not set(c.seeds) & set(a.seeds)


def test_runs_start_from_different_films(tmp_path):
    """With the set-up from the data every run after the first starts from a film level of its
    own, drawn from its seed within the boxes' range; a start the caller gives is kept."""
    q, r, dr = synthetic(30)
    starts = _ensemble._starts(4, 11, q, r, dr, None, None, {})
    low, high = kelvane.guess(q, r, dr).box_sld_bounds
    assert starts[0] == {} and len({s["film_sld"] for s in starts[1:]}) == 3
    assert all(low < s["film_sld"] < high for s in starts[1:])
    assert starts == _ensemble._starts(4, 11, q, r, dr, None, None, {})
    assert _ensemble._starts(4, 11, q, r, dr, None, None, {"film_sld": 2.0}) == [{}] * 4
    assert _ensemble._starts(4, 11, q, r, dr, None, None, {"auto": False}) == [{}] * 4


def test_a_killed_run_continues_from_its_record_and_ends_as_if_never_stopped(tmp_path):
    """The run's process is killed after its first recorded segment; the ensemble run again on
    the folder continues it (the iterations done are not run again) and its files equal those
    of a run that was never stopped."""
    reference = tiny_ensemble(tmp_path / "reference", runs=1, iterations=400)
    q, r, dr = synthetic(30)
    run = tmp_path / "stopped" / "run-0"
    kill_after_record(tmp_path / "reference" / "run-0", run, 100)
    done_before = json.loads((run / "progress.json").read_text())["done"]
    assert 100 <= done_before < 400
    resumed = tiny_ensemble(tmp_path / "stopped", runs=1, iterations=400)
    assert resumed.starts == [[0, done_before]]
    assert files_of(run) .keys() == files_of(tmp_path / "reference" / "run-0").keys()
    assert files_of(run) == files_of(tmp_path / "reference" / "run-0")
    assert np.array_equal(resumed.profiles, reference.profiles)
    # a finished ensemble is read back, not fitted again
    pop = (run / "pop.dat").stat().st_mtime_ns
    again = tiny_ensemble(tmp_path / "stopped", runs=1, iterations=400)
    assert (run / "pop.dat").stat().st_mtime_ns == pop and again.starts == resumed.starts


def test_a_folder_of_another_run_is_refused_and_kept(tmp_path):
    tiny_ensemble(tmp_path / "ens", runs=1)
    before = files_of(tmp_path / "ens" / "run-0")
    with pytest.raises(RuntimeError, match="other data, settings, seed or iterations"):
        tiny_ensemble(tmp_path / "ens", runs=1, seed=99)
    assert files_of(tmp_path / "ens" / "run-0") == before
    # a checkpoint that no ensemble wrote
    foreign = tmp_path / "foreign" / "run-0"
    foreign.mkdir(parents=True)
    (foreign / "pop.dat").write_text("kept")
    with pytest.raises(RuntimeError, match="not a run of this ensemble"):
        tiny_ensemble(tmp_path / "foreign", runs=1)
    assert (foreign / "pop.dat").read_text() == "kept"


def test_a_refused_setting_fails_the_ensemble_with_the_librarys_message(tmp_path):
    q, r, dr = synthetic(30)
    with pytest.raises(RuntimeError, match="BoxCount"):
        kelvane.ensemble(q, r, dr, runs=2, iterations=100, folder=tmp_path, seed=1, threads=1, progress=False,
                         boxes=0)
    with pytest.raises(TypeError, match="box_count"):
        kelvane.ensemble(q, r, dr, folder=tmp_path, box_count=3)


def test_summary_numbers_of_known_profiles():
    """Two step profiles: air / film of 50 Å (SLD 4) / substrate 2, and the same 60 Å thick."""
    depth = np.arange(-20.0, 100.0)
    def step(thickness):
        return np.where(depth < 0, 0.0, np.where(depth < thickness, 4.0, 2.0))
    profiles = np.array([step(50), step(60)])
    e = kelvane.Ensemble.of(depth, profiles, curves=[], figures=[], folders=[])
    assert list(e.thicknesses()) == [50.0, 60.0]
    assert list(e.mean_slds(10, 39)) == [4.0, 4.0]
    assert e.mean_slds(50, 59)[0] == pytest.approx(2.0)
    # two runs are too few for a band
    with pytest.raises(ValueError, match="too few for a 68 % band"):
        e.coverage(step(55), 0, 99)
    # forty, half of each: from 50 to 59 Å both bands span 2 to 4, so a film of 55 Å lies inside;
    # one of 45 Å leaves them from 45 to 49 Å, where every run has the film
    many = kelvane.Ensemble.of(depth, np.array([step(50)] * 20 + [step(60)] * 20), curves=[], figures=[],
                               folders=[])
    for band in (68, 95):
        assert many.coverage(step(55), 0, 99, band=band) == 1.0
        assert many.coverage(step(45), 0, 99, band=band) == pytest.approx(0.95)
    assert list(e.subset([1]).thicknesses()) == [60.0]
    with pytest.raises(ValueError, match="no depth"):
        e.mean_slds(200, 300)


def test_spreads_and_families_of_known_runs(tmp_path):
    """Forty runs: 24 films of 50 Å and 12 of 80 Å (SLD 4 on 2) that fit equally well, and 4 of
    65 Å whose chi2/N is far above: two families of 60 % and 30 %, and the spreads of the numbers."""
    depth = np.arange(-20.0, 120.0)
    def step(thickness):
        return np.where(depth < 0, 0.0, np.where(depth < thickness, 4.0, 2.0))
    points = 200  # the margin of chi2/N is sqrt(2 / 200) = 0.1
    kinds = [(50, 1.00)] * 24 + [(80, 1.05)] * 12 + [(65, 1.50)] * 4
    profiles = np.array([step(t) for t, _ in kinds])
    figures = [kelvane.Figures(chi_square=chi, figure_of_merit=chi, roughness=3.0 + 0.01 * i, best_score=chi,
                               temperature=None, iteration=999, background=1e-7, scale=1.0)
               for i, (_, chi) in enumerate(kinds)]
    curve = (np.linspace(0.01, 0.2, points), np.ones(points))
    e = kelvane.Ensemble.of(depth, profiles, curves=[curve] * len(kinds), figures=figures,
                            folders=[""] * len(kinds), seeds=list(range(len(kinds))), starts=[[0]] * len(kinds))
    families = e.families()
    assert [f.runs for f in families] == [list(range(24)), list(range(24, 36))]
    assert [f.share for f in families] == [0.6, 0.3]
    assert families[1].chi_square == 1.05
    assert np.array_equal(families[1].median, step(80))
    # a margin too narrow for the thick films leaves one family
    assert len(e.families(points=20000)) == 1
    rough = [f.roughness for f in figures]
    p = e.parameters(mean_range=(10, 40))
    assert p["roughness"] == {"median": np.median(rough), "lo68": np.percentile(rough, 16),
                              "hi68": np.percentile(rough, 84)}
    assert p["thickness"]["median"] == 50.0 and p["thickness"]["hi68"] == 80.0
    assert p["mean_sld"]["median"] == 4.0 and p["background"]["median"] == 1e-7
    e.save(tmp_path / "ensemble.json")
    u = json.loads((tmp_path / "ensemble.json").read_text())["uncertainty"]
    assert u["samples"] == 40 and u["method"].startswith("ensemble")
    assert set(u["profile"]) == {"depth", "median", "lo68", "hi68", "lo95", "hi95"}
    assert u["profile"]["lo95"] is not None and [f["share"] for f in u["families"]] == [0.6, 0.3]
    assert u["curve"]["median"] == [1.0] * points and u["curve"]["lo95"] == [1.0] * points
    profile_table, curve_table = e.write_tables(tmp_path)
    table = np.loadtxt(profile_table)
    assert table.shape == (len(depth), 6) and np.array_equal(table[:, 1], e.median)
    assert np.loadtxt(curve_table).shape == (points, 6)
    # with fewer runs than a band needs, no interval and no band, and the reason said
    few = e.subset(range(5)).uncertainty()
    assert few["parameters"]["roughness"]["lo68"] is None and few["profile"]["hi68"] is None
    assert "band68" in few["diagnostic"]["bands_missing"]
    assert np.isnan(np.loadtxt(e.subset(range(5)).write_tables(tmp_path)[0])[:, 2]).all()


def test_script_without_a_main_guard_runs_an_ensemble(tmp_path):
    """Top-level code, as in a notebook: the runs are processes of their own that do not import it."""
    script = tmp_path / "ens.py"
    script.write_text(textwrap.dedent(f"""
        import numpy as np, kelvane
        q = np.linspace(0.01, 0.2, 30); r = 1 / (1 + (q / 0.0215) ** 4)
        e = kelvane.ensemble(q, r, 0.05 * r, runs=2, iterations=100, seed=3, threads=1, progress=False,
                             folder={str(tmp_path / 'ens')!r}, boxes=8, film_length=41.0, fit_norm_factor=0)
        print("runs", len(e.profiles))
    """))
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "runs 2" in out.stdout


def test_command_writes_ensemble_json_and_png(tmp_path):
    out = tmp_path / "out"
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    command = [sys.executable, "-m", "kelvane", "ensemble", str(ROOT / "examples/organic-film/data.dat"),
               "--runs", "2", "-n", "200", "--checkpoint", "100", "--seed", "5", "--threads", "1", "--out", str(out),
               "-s", str(ROOT / "examples/organic-film/settings.toml"), "--boxes", "12", "--rule", "metropolis",
               "--set", "step_scale=0.2", "--mean-sld", "10", "50", "-q"]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "total thickness" in done.stdout and "mean SLD over 10 to 50" in done.stdout
    report = json.loads((out / "ensemble.json").read_text(encoding="utf-8"))
    assert (out / "ensemble.png").stat().st_size > 0
    assert np.loadtxt(out / "ensemble-profile.txt").shape[1] == 6 and (out / "ensemble-curve.txt").exists()
    assert "roughness" in done.stdout and report["uncertainty"]["samples"] == 2
    assert report["base_seed"] == 5 and report["iterations"] == 200
    assert [run["seed"] for run in report["runs"]] == [_member.member_seed(5, i) for i in range(2)]
    assert report["settings"]["boxes"] == 12 and report["settings"]["accept_rule"] == 1
    assert report["settings"]["step_scale"] == 0.2 and report["settings"]["film_length"] == 83.0
    depth = report["depth"]
    assert len(report["median"]) == len(depth) and report["band68"] is None and report["band95"] is None
    assert "at least 7" in report["bands_missing"]["band68"] and "too few runs" in done.stdout
    assert all(run["figures"]["iteration"] == 199 for run in report["runs"])
    assert set(report["summary"]) == {"thickness", "mean_sld"}
    # bad input: a clear message and nothing written
    for extra, message in [(["--set", "nonsense=1"], "KEYWORD=VALUE"), (["--threads", "99"], "threads must be")]:
        bad = subprocess.run(command[:-1] + ["--out", str(tmp_path / "bad")] + extra, capture_output=True,
                             text=True, env=env, timeout=60)
        assert bad.returncode == 1 and message in bad.stderr
        assert not (tmp_path / "bad" / "ensemble.json").exists()


def test_the_local_pool_listens_on_no_network_interface(tmp_path):
    """Every Python process of a local ensemble, the caller's and the runs', has listen() refuse
    any address beyond loopback and note the attempt: the ensemble completes with none noted."""
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    noted = tmp_path / "listened"
    (hooks / "sitecustomize.py").write_text(textwrap.dedent("""
        import os, socket
        _listen = socket.socket.listen
        def listen(self, *args):
            if self.family in (socket.AF_INET, socket.AF_INET6):
                host = self.getsockname()[0]
                if not (host.startswith("127.") or host == "::1"):
                    with open(os.environ["KELVANE_TEST_LISTENED"], "a") as f:
                        f.write(f"{os.getpid()} {host}\\n")
                    raise OSError(f"listening on {host}")
            return _listen(self, *args)
        socket.socket.listen = listen
    """))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(hooks), str(ROOT / "python")]),
               KELVANE_TEST_LISTENED=str(noted))
    # the hook is in force: a socket on every interface is refused and noted
    probe = subprocess.run([sys.executable, "-c", "import socket; s = socket.socket(); s.bind(('', 0)); s.listen()"],
                           capture_output=True, text=True, env=env, timeout=60)
    assert probe.returncode != 0 and noted.read_text().endswith(" 0.0.0.0\n")
    noted.unlink()
    script = tmp_path / "ens.py"
    script.write_text(textwrap.dedent(f"""
        import numpy as np, kelvane
        q = np.linspace(0.01, 0.2, 30); r = 1 / (1 + (q / 0.0215) ** 4)
        e = kelvane.ensemble(q, r, 0.05 * r, runs=2, iterations=100, seed=3, threads=1, workers=2,
                             progress=False, folder={str(tmp_path / 'ens')!r}, boxes=8, film_length=41.0,
                             fit_norm_factor=0)
        print("runs", len(e.profiles))
    """))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "runs 2" in out.stdout
    assert not noted.exists(), noted.read_text()
