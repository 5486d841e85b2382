"""Posterior sampling: the convergence figures against known chains, and chains that repeat by
seed, resume to the same samples and report what they are."""

import json

import numpy as np
import pytest

import kelvane

from test_ensemble import kill_after_record
from test_kelvane import SMALL, synthetic


def test_rhat_and_effective_samples_of_known_chains():
    gen = np.random.default_rng(1)
    iid = gen.normal(size=(4, 2000))
    assert kelvane.split_rhat(iid) == pytest.approx(1.0, abs=0.01)
    assert kelvane.effective_samples(iid) == pytest.approx(8000, rel=0.15)
    # chains stuck at levels 3 standard deviations apart: the root of (1 + 2.57 n) / n over 1 for
    # n = 1000 draws a half
    assert kelvane.split_rhat(iid + np.array([[0.0], [0.0], [3.0], [3.0]])) == pytest.approx(1.89, abs=0.05)
    # every chain drifting alike: only the split into halves sees it (about 1.47)
    assert kelvane.split_rhat(iid + np.linspace(0, 5, 2000)) > 1.3
    # AR(1) of coefficient 0.9: m n (1 - phi) / (1 + phi) effective samples
    ar = np.zeros((4, 4000))
    for t in range(1, 4000):
        ar[:, t] = 0.9 * ar[:, t - 1] + gen.normal(size=4)
    assert kelvane.effective_samples(ar) == pytest.approx(16000 * 0.1 / 1.9, rel=0.3)


def tiny_sample(folder, **kw):
    q, r, dr = synthetic(30)
    args = dict(samples=12, chains=2, thin=20, burn_in=150, seed=21, threads=1, checkpoint=100, progress=False)
    args.update(kw)
    return kelvane.sample(q, r, dr, folder=folder, **dict(SMALL, **args))


def test_chains_repeat_by_seed_resume_to_the_same_samples_and_say_what_they_are(tmp_path):
    a = tiny_sample(tmp_path / "a")
    assert a.profiles.shape[0] == 12 and a.method == "posterior"
    assert not np.array_equal(a.profiles[0], a.profiles[6]), "the chains differ"
    assert not np.array_equal(a.profiles[0], a.profiles[1]), "a chain moves between its samples"
    d = a.diagnostic
    assert set(d["split_rhat"]) == {"chi_square", "roughness", "thickness"} and "converged" in d
    assert d["burn_in"] == 150 and d["thin"] == 20 and d["chains"] == 2
    u = a.uncertainty()
    assert u["method"] == "posterior" and u["samples"] == 12 and "split_rhat" in u["diagnostic"]
    assert u["parameters"]["roughness"]["lo68"] is not None

    # a chain killed after its first sampling segment continues from its record
    chain = tmp_path / "b" / "chain-0"
    kill_after_record(tmp_path / "a" / "chain-0", chain, 200)
    assert json.loads((chain / "progress.json").read_text())["done"] < 270
    b = tiny_sample(tmp_path / "b")
    assert len(b.starts[0]) == 2, "chain 0 was resumed"
    assert np.array_equal(a.profiles, b.profiles)
    assert [f.chi_square for f in a.figures] == [f.chi_square for f in b.figures]


def test_sampling_refuses_what_it_cannot_do(tmp_path):
    for kw, message in [({"chains": 1}, "at least 2 chains"), ({"samples": 4}, "4 samples a chain"),
                        ({"objective": "selector"}, "chi-square")]:
        with pytest.raises(ValueError, match=message):
            tiny_sample(tmp_path / "x", **kw)
    assert not (tmp_path / "x").exists()


def test_a_fit_samples_from_where_it_is_and_goes_on_minimising(tmp_path):
    q, r, dr = synthetic(30)
    taken = []
    for name in ("a", "b"):
        with kelvane.Fit(q, r, dr, folder=tmp_path / name, seed=8, threads=1, objective="chi2", **SMALL) as fit:
            fit.run(300, progress=False)
            s = fit.sample(samples=40, thin=10, progress=False)
            taken.append(s)
            assert fit._options.Sample == 0, "the fit minimises again"
            fit.run(20, progress=False)
    s = taken[0]
    assert s.method == "posterior" and s.profiles.shape == (40, len(s.depth))
    assert s.low95 is not None and np.all(s.low95 <= s.high95)
    assert s.diagnostic["chains"] == 1 and s.diagnostic["burn_in"] == 300 and s.diagnostic["thin"] == 10
    assert s.curve_bands() is not None
    assert not np.array_equal(s.profiles[0], s.profiles[-1]), "the chain moves"
    assert np.array_equal(s.profiles, taken[1].profiles), "the same seed gives the same samples"
    with kelvane.Fit(q, r, dr, folder=tmp_path / "c", threads=1, objective="selector", **SMALL) as fit:
        with pytest.raises(ValueError, match="chi-square"):
            fit.sample(samples=10)


def test_known_layers_values_are_spread_like_every_fitted_number(tmp_path):
    oxide = kelvane.Layer("substrate", thickness=(5.0, 20.0), sld=3.47, roughness=(1.0, 6.0))
    s = tiny_sample(tmp_path / "chains", layers=[oxide])
    values = np.array([[one["layer1_thickness"], one["layer1_roughness"]] for one in s.values])
    assert values.shape == (12, 2) and np.all((values[:, 0] >= 5) & (values[:, 0] <= 20))
    assert len(np.unique(values[:, 0])) > 1, "the chains move the layer"
    p = s.parameters()
    assert "layer1_sld" not in p, "a held value has no spread"
    for name, column in (("layer1_thickness", 0), ("layer1_roughness", 1)):
        assert p[name]["median"] == pytest.approx(np.median(values[:, column]))
        assert p[name]["lo68"] <= p[name]["median"] <= p[name]["hi68"]
    # the job keeps the layer as a table, and the chain's record holds each state's values
    job = json.loads((tmp_path / "chains" / "chain-0" / "job.json").read_text())
    assert job["settings"]["layers"][0]["thickness"] == [5.0, 20.0]



def test_several_measurements_are_sampled_together_with_their_fitted_numbers(tmp_path):
    q, r, dr = synthetic(30)
    # a second curve of the same film, its scale fitted (as the first's) and its background held
    further = kelvane.Measurement(q, 0.9 * r, 0.05 * r, superphase_sld=0.0, substrate_sld=2.07, background=1e-7)
    oxide = kelvane.Layer("substrate", thickness=(5.0, 20.0), sld=3.47)
    with kelvane.Fit(q, r, dr, folder=tmp_path / "one", seed=8, threads=1, objective="chi2", layers=[oxide],
                     measurements=[further], **dict(SMALL, fit_norm_factor=1)) as fit:
        fit.run(200, progress=False)
        one = fit.sample(samples=10, thin=10, progress=False)
    p = one.parameters()
    assert {"layer1_thickness", "measurement2_scale"} <= set(p) and "measurement2_background" not in p
    assert p["measurement2_scale"]["lo68"] <= p["measurement2_scale"]["median"] <= p["measurement2_scale"]["hi68"]
    # the chains take the measurements through their job
    chains = tiny_sample(tmp_path / "chains", measurements=[further], fit_norm_factor=1)
    assert "measurement2_scale" in chains.parameters()
    job = json.loads((tmp_path / "chains" / "chain-1" / "job.json").read_text())
    assert job["settings"]["measurements"][0]["background"] == 1e-7


def test_the_command_samples_chains_and_continues_an_interrupted_one_to_the_same_samples(tmp_path):
    from conftest import ROOT
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))

    def command(out):
        return [sys.executable, "-m", "kelvane", "ensemble", str(ROOT / "examples/organic-film/data.dat"),
                "--sample", "16", "--runs", "2", "--thin", "5", "--replicas", "2", "-n", "50", "--checkpoint", "20",
                "--seed", "5", "--threads", "1", "--boxes", "12", "--out", str(out), "-q"]

    done = subprocess.run(command(tmp_path / "a"), capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "16 samples of 2 chains" in done.stdout and "split R-hat chi_square" in done.stdout
    a = json.loads((tmp_path / "a" / "ensemble.json").read_text(encoding="utf-8"))
    assert a["uncertainty"]["method"] == "posterior" and a["uncertainty"]["samples"] == 16
    assert a["sample"] == {"samples": 16, "chains": 2, "thin": 5, "burn_in": 50}
    assert [s["chain"] for s in a["samples"]] == [0] * 8 + [1] * 8 and len(a["runs"]) == 2
    assert a["settings"]["replicas"] == 2

    # chain 0 killed in its sampling: the same command continues it to the same samples
    chain = tmp_path / "b" / "chain-0"
    kill_after_record(tmp_path / "a" / "chain-0", chain, 70)
    assert json.loads((chain / "progress.json").read_text())["done"] < 90
    again = subprocess.run(command(tmp_path / "b"), capture_output=True, text=True, env=env, timeout=120)
    assert again.returncode == 0, again.stderr
    b = json.loads((tmp_path / "b" / "ensemble.json").read_text(encoding="utf-8"))
    assert len(b["runs"][0]["attempts_started_at"]) == 2, "chain 0 was resumed"
    assert b["samples"] == a["samples"] and b["uncertainty"]["profile"] == a["uncertainty"]["profile"]
