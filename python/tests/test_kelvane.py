"""The Python API over the library's exports."""

import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import numpy as np
import pytest
import yaml

import kelvane
from conftest import DATA, ROOT


def synthetic(points=40):
    q = np.linspace(0.01, 0.2, points)
    x = q / 0.0215
    r = 1.0 / (1.0 + x**4)
    return q, r, 0.05 * r


# the library's own defaults beside these (auto=False): what the tests of its behaviour assume
SMALL = dict(boxes=8, film_length=41.0, film_sld=3.0, fit_norm_factor=0, auto=False)


@pytest.mark.parametrize("record,size", [(kelvane.FitSettings, 280), (kelvane.KelvaneOptions, 160),
                                         (kelvane._settings.KelvaneSetup, 216),
                                         (kelvane._settings.KelvaneMeasurement, 168)])
def test_record_layout_matches_the_header(tmp_path, record, size):
    """Size and every offset of the ctypes record against the C compiler's."""
    name = record.__name__
    fields = [field for field, _ in record._fields_]
    source = tmp_path / "layout.c"
    source.write_text('#include <stdio.h>\n#include <stddef.h>\n#include "KelvaneDll.h"\nint main(void) {\n'
                      + "".join(f'printf("{f} %zu\\n", offsetof({name}, {f}));\n' for f in fields)
                      + f'printf("size %zu\\n", sizeof({name}));\nreturn 0;\n}}\n')
    exe = tmp_path / "layout"
    # KelvaneVersion.h is made by the build
    subprocess.run(["cc", "-I", str(ROOT / "include"), "-I", str(ROOT / "build" / "include"), str(source), "-o",
                    str(exe)], check=True)
    out = dict(line.split() for line in subprocess.run([str(exe)], capture_output=True, text=True,
                                                       check=True).stdout.splitlines())
    assert int(out.pop("size")) == ctypes.sizeof(record) == size
    for field in fields:
        assert int(out[field]) == getattr(record, field).offset, field


TOOL = ROOT / "build" / "kelvane-fit"


def test_defaults_are_the_librarys():
    """One statement of the defaults: the library's, which kelvane-fit lists too."""
    lib = kelvane.defaults()
    assert lib["BoxCount"] == 40 and lib["QSpreadPercent"] == 0.0
    assert kelvane.defaults(have_dq=True)["QSpreadPercent"] == 5.0
    assert set(lib) == set(kelvane.KEYWORDS.values())
    assert kelvane.DEFAULTS == lib
    if not TOOL.exists():
        pytest.skip("kelvane-fit is not built")
    text = subprocess.run([str(TOOL), "--help-settings"], capture_output=True, text=True).stdout
    listed = dict(re.findall(r"^  (\w+) = ([-0-9.e]+)$", text, re.M))
    for field, value in kelvane.defaults(have_dq=True).items():
        assert float(listed[field]) == value, field
    assert int(listed["Iterations"]) == kelvane.DEFAULT_ITERATIONS


def test_short_fit_lowers_chi_square(tmp_path):
    q, r, dr = synthetic()
    seen = []
    with kelvane.Fit(q.astype(np.float32), r, list(dr), folder=tmp_path / "run", **SMALL) as fit:
        start = fit.start_figures
        final = fit.run(300, progress=False, callback=seen.append, poll=0.01)
        assert final.iteration == 299
        assert final.chi_square < start.chi_square
        depth, sld = fit.profile()
        assert depth[0] == -fit.settings["LeftOffset"]
        assert sld[-1] == pytest.approx(2.07)
        cq, cr = fit.curve()
        assert len(cq) == len(cr) > len(q)
        fig = fit.plot()
        assert len(fig.axes) == 2
    assert seen and seen[-1].iteration == 299
    assert all(b.iteration >= a.iteration for a, b in zip(seen, seen[1:]))
    assert (tmp_path / "run" / "pop.dat").exists()


def test_bad_setting_raises_with_the_librarys_message(tmp_path):
    q, r, dr = synthetic()
    with pytest.raises(kelvane.FitError, match="BoxCount"):
        kelvane.Fit(q, r, dr, folder=tmp_path, boxes=0)
    with pytest.raises(TypeError, match="'film_lenght'; did you mean 'film_length'"):
        kelvane.Fit(q, r, dr, folder=tmp_path, film_lenght=3)
    with pytest.raises(TypeError, match="boxes must be a whole number"):
        kelvane.Fit(q, r, dr, folder=tmp_path, boxes=30.7)
    # the library's checks, passed on as they are
    for settings, message in [({"accept_rule": 7}, "AcceptRule is 7"), ({"left_offset": -7.5}, "LeftOffset is -7.5"),
                              ({"substrate_sld": 0.0, "use_absorption": 1}, "SubstrateSLD is 0")]:
        with pytest.raises(kelvane.FitError, match=message):
            kelvane.Fit(q, r, dr, folder=tmp_path, **settings)
    with pytest.raises(ValueError, match="dq needs dq_kind"):
        kelvane.Fit(q, r, dr, 0.05 * q, folder=tmp_path)
    # the failed fit left the library free
    with kelvane.Fit(q, r, dr, folder=tmp_path, **SMALL):
        pass


def test_one_live_fit_per_process(tmp_path):
    q, r, dr = synthetic()
    with kelvane.Fit(q, r, dr, folder=tmp_path / "a", **SMALL):
        with pytest.raises(kelvane.FitError, match="another Fit is live"):
            kelvane.Fit(q, r, dr, folder=tmp_path / "b", **SMALL)
    with kelvane.Fit(q, r, dr, folder=tmp_path / "b", **SMALL) as fit:
        assert fit.figures.iteration == -1


def test_ctrl_c_keeps_the_checkpoint_and_resumes(tmp_path):
    script = tmp_path / "run.py"
    script.write_text(textwrap.dedent(f"""
        import signal, sys
        # tests started in the background by a shell inherit SIGINT ignored, and Python then
        # raises no KeyboardInterrupt; a user's terminal gives the default
        signal.signal(signal.SIGINT, signal.default_int_handler)
        sys.path.insert(0, {str(ROOT / 'python')!r})
        import numpy as np, kelvane
        q = np.linspace(0.01, 0.2, 40); r = 1 / (1 + (q / 0.0215) ** 4)
        fit = kelvane.Fit(q, r, 0.05 * r, folder={str(tmp_path / 'run')!r}, boxes=8, film_length=41.0,
                          film_sld=3.0, fit_norm_factor=0, auto=False)
        print("running", flush=True)
        try:
            fit.run(100000000, progress=False)
        except KeyboardInterrupt:
            print("stopped", flush=True)
        # the fit stays open on its checkpoint: read, then run on
        print("best", fit.best.chi_square, len(fit.best.box_sld), flush=True)
        print("ran on", fit.run(50, progress=False, poll=0.01).iteration, flush=True)
        fit.close()
    """))
    env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE")
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True, env=env)
    assert proc.stdout.readline().strip() == "running"
    import time
    time.sleep(1.0)
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=60)
    lines = {line.split()[0]: line.split()[1:] for line in out.splitlines()}
    assert "stopped" in lines and lines["ran"] == ["on", "49"]
    chi, boxes = lines["best"]
    assert np.isfinite(float(chi)) and boxes == "8"
    pop = tmp_path / "run" / "pop.dat"
    assert pop.exists()
    saved = [float(v) for v in pop.read_text().split()]
    q, r, dr = synthetic()
    with kelvane.Fit(q, r, dr, folder=tmp_path / "run", **SMALL) as fit:
        depth, sld = fit.profile()
    # resumed: the first box holds the saved density, not the start of 1.0
    saved_first_box = saved[5 + 1]
    assert saved_first_box != 1.0
    assert sld[int(fit.settings["LeftOffset"]) + 2] / 3.0 == pytest.approx(saved_first_box, rel=1e-5)


@pytest.mark.parametrize("name,points,has_dq,kind", [
    ("measured/c_PLP0011859_q.txt", 408, True, "fwhm"),
    ("measured/e361r.txt", 99, False, None),
])
def test_load_reference_data(name, points, has_dq, kind):
    path = DATA / name
    data = kelvane.load(path)
    assert len(data.q) == points
    assert (data.dq is not None) == has_dq
    assert data.dq_kind == kind


@pytest.mark.parametrize("name,message", [
    ("orso-validation/data/test0.dat", "Q, R and dR"),   # calculated curves of two columns
    ("orso-validation/data/test1.dat", "Q, R and dR"),
    ("orso-validation/data/test4.dat", "error above 0"),  # smeared references with dR = 0
])
def test_validation_curves_are_not_fitting_data(name, message):
    path = DATA / name
    with pytest.raises(ValueError, match=message):
        kelvane.load(path)


def test_load_conventions_and_errors(tmp_path):
    ort = tmp_path / "curve.txt"
    ort.write_text("# # ORSO reflectivity data file\n# columns: [{name: Qz, unit: 1/angstrom}, {name: R}, "
                   "{name: sR}, {name: sQz, unit: 1/angstrom, value_is: sigma}]\n"
                   "0.01 1 0.1 0.001\n0.02 0.5 0.05 0.002\n")
    data = kelvane.load(ort)
    assert data.orso and data.dq_kind == "sigma", "ORSO by its content, whatever the name"
    assert np.allclose(kelvane.library_dq(data.dq, data.dq_kind), [0.002, 0.004])
    with pytest.raises(ValueError, match="contradicts the file's header"):
        kelvane.load(ort, dq_kind="fwhm")
    plain = tmp_path / "plain.ort"
    plain.write_text("0.01 1 0.1 0.001\n0.02 0.5 0.05 0.002\n")
    assert kelvane.load(plain).dq_kind == "fwhm"
    assert kelvane.load(plain, dq_kind="sigma").dq_kind == "sigma"
    fwhm = kelvane.library_dq([2.3548200450309493], "fwhm")
    assert fwhm[0] == pytest.approx(2.0)
    bad = tmp_path / "bad.dat"
    for text, message in [("0.01 1 0.1\n0.02 x 0.1\n", ":2:"), ("0.01 1\n", "Q, R and dR"),
                          ("0.01 1 0.1\n0.02 0.5 0\n", "error above 0"), ("", "0 data points"),
                          ("0,01 1 0,1\n0,02 0,5 0,05\n", "not a row of numbers")]:
        bad.write_text(text)
        with pytest.raises(ValueError, match=message):
            kelvane.load(bad)


def test_load_leaves_out_points_without_reflectivity(tmp_path):
    path = tmp_path / "subtracted.csv"
    path.write_text("0.01,1,0.1\n0.02,-1e-8,0.1\n0.03,0,0.1\n0.04,0.5,0.1\n")
    data = kelvane.load(path)
    assert list(data.q) == [0.01, 0.04] and data.dropped == 2 and data.first_dropped == 2


def _cases():
    return json.loads((DATA / "readers" / "cases.json").read_text())["cases"]


@pytest.mark.parametrize("case", _cases(), ids=lambda c: f"{c['file']}-{c['dataset']}")
def test_reads_the_shared_table_of_files(case):
    """The table kelvane-fit's reader is tested on too."""
    path = DATA / "readers" / case["file"]
    if "error" in case:
        with pytest.raises(ValueError, match=re.escape(case["error"])):
            kelvane.load(path, dataset=case["dataset"])
        return
    data = kelvane.load(path, dataset=case["dataset"])
    assert data.orso == case["orso"] and data.data_sets == case["sets"]
    assert np.allclose(data.q, case["q"], rtol=0, atol=1e-15)
    assert np.allclose(data.dr, case["dr"], rtol=0, atol=1e-15)
    if case["dq"] is None:
        assert data.dq is None
    else:
        assert np.allclose(data.dq, case["dq"], rtol=0, atol=1e-17)
    assert data.stated_dq_kind == case["dq_kind"]


def test_fit_outputs_read_back(tmp_path):
    """fit.ort: a header PyYAML loads and rows the package reads; results.json
    with the documented keys; profile.dat with the same profile."""
    if not TOOL.exists():
        pytest.skip("kelvane-fit is not built")
    q, r, dr = synthetic()
    data = tmp_path / "d.dat"
    np.savetxt(data, np.column_stack([q, r, dr, 0.05 * q]))
    run = subprocess.run([str(TOOL), str(data), "--boxes", "8", "--film-length", "41", "-n", "200", "-q",
                          "--out", str(tmp_path / "run")], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    text = (tmp_path / "run" / "fit.ort").read_text()
    header = yaml.safe_load("\n".join(line[2:] for line in text.splitlines() if line.startswith("# ")))
    assert header["analysis"]["software"]["name"] == "kelvane-fit"
    assert [c["name"] for c in header["columns"]] == ["Qz", "R", "sR", "sQz", "R_fit"]
    assert header["columns"][3]["value_is"] == "sigma"
    back = kelvane.load(tmp_path / "run" / "fit.ort")
    results = json.loads((tmp_path / "run" / "results.json").read_text())
    assert results["schema"] == 1
    assert back.dq_kind == "sigma" and np.array_equal(back.q, q)
    assert np.allclose(back.dq * kelvane._data.FWHM_PER_SIGMA, 0.05 * q, rtol=1e-12), "the file's FWHM as sigma"
    assert np.array_equal(np.loadtxt(tmp_path / "run" / "fit.ort")[:, 4], results["curve"]["r_fit"])
    profile = np.loadtxt(tmp_path / "run" / "profile.dat")
    assert np.array_equal(profile[:, 0], results["profile"]["depth"])
    assert np.array_equal(profile[:, 1], results["profile"]["sld"])


def test_small_ensemble_differs_between_runs(tmp_path):
    q, r, dr = synthetic(30)
    result = kelvane.ensemble(q, r, dr, runs=2, iterations=200, workers=2, folder=tmp_path / "ens", **SMALL)
    assert result.profiles.shape == (2, len(result.depth))
    assert not np.array_equal(result.profiles[0], result.profiles[1])
    assert result.low is None  # two runs: too few for a band
    assert all(Path(f, "pop.dat").exists() for f in result.folders)
    fig = kelvane.plot_ensemble(result)
    assert fig.axes


def test_seed_repeats_a_fit(tmp_path):
    q, r, dr = synthetic()
    runs = []
    for i, seed in enumerate([12345, 12345, 99]):
        with kelvane.Fit(q, r, dr, folder=tmp_path / f"run{i}", seed=seed, **SMALL) as fit:
            assert fit.seed == seed
            fit.run(300, progress=False)
        runs.append((tmp_path / f"run{i}" / "pop.dat").read_text())
    assert runs[0] == runs[1]
    assert runs[0] != runs[2]
    with pytest.raises(ValueError, match="seed"):
        kelvane.Fit(q, r, dr, folder=tmp_path / "bad", seed=-1, **SMALL)


@pytest.mark.parametrize("preset, load, expected", [
    (None, 1000.0, "PASSIVE"),   # no idle core: the team waits passively
    (None, 0.0, None),           # every core idle: the runtime's default
    ("ACTIVE", 1000.0, "ACTIVE"),  # the user's choice stays
])
def test_wait_policy_is_chosen_before_the_runtime_loads(preset, load, expected):
    # A fresh interpreter, so that the runtime is not loaded yet; the load average is the test's.
    script = textwrap.dedent(f"""
        import os
        os.getloadavg = lambda: ({load}, {load}, {load})
        import kelvane._library as lib
        lib.load_library()
        print(os.environ.get("OMP_WAIT_POLICY"))
    """)
    env = {k: v for k, v in os.environ.items() if k != "OMP_WAIT_POLICY"}
    if preset:
        env["OMP_WAIT_POLICY"] = preset
    env["PYTHONPATH"] = str(ROOT / "python")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == str(expected)


# The published models of the two measured curves (tests/data/README.md): backing SLD, total thickness.
@pytest.mark.parametrize("name,backing,thickness", [("c_PLP0011859_q.txt", 6.36, 38.957 + 258.86),
                                                    ("e361r.txt", 6.36, 8.22502 + 211.257)])
def test_guess_reads_the_published_models_off_the_curves(name, backing, thickness):
    data = kelvane.load(DATA / "measured" / name)
    g = kelvane.guess(data.q, data.r)
    assert g.substrate_sld == pytest.approx(backing, rel=0.10)
    assert g.superphase_sld == pytest.approx(2.07)  # both were measured through silicon
    assert g.thickness == pytest.approx(thickness, rel=0.15)
    assert g.film_length >= g.thickness
    assert 1e-7 < g.background < 1e-4
    assert g.substrate_bounds[0] < backing < g.substrate_bounds[1]  # a liquid at its edge: refined by the fit
    # kelvane-fit guess prints the same settings
    text = subprocess.run([str(TOOL), "guess", str(DATA / "measured" / name)], capture_output=True, text=True).stdout
    printed = dict(re.findall(r"^(\w+) = ([-0-9.e]+)$", text, re.M))
    assert float(printed["SubstrateSLD"]) == g.substrate_sld
    assert float(printed["SuperphaseSLD"]) == g.superphase_sld
    assert float(printed["FilmLength"]) == g.film_length


def test_a_liquid_backing_read_off_the_data_is_refined(tmp_path):
    data = kelvane.load(DATA / "measured" / "e361r.txt")
    with kelvane.Fit(data.q, data.r, data.dr, data.dq, dq_kind=data.dq_kind, folder=tmp_path / "auto",
                     seed=1) as fit:
        low, high = fit.guess.substrate_bounds
        start = fit.settings["SubstrateSLD"]
        fit.run(3000, progress=False)
        best = fit.best
        assert low <= best.substrate_sld <= high and best.substrate_sld != pytest.approx(start, abs=1e-3)
        depth, sld = fit.profile()
        assert sld[-1] == pytest.approx(best.substrate_sld, rel=1e-6)  # the profile ends at the fitted backing
    # a backing given is held
    with kelvane.Fit(data.q, data.r, data.dr, data.dq, dq_kind=data.dq_kind, folder=tmp_path / "held", seed=1,
                     substrate_sld=6.2) as fit:
        fit.run(300, progress=False)
        assert fit.best.substrate_sld == pytest.approx(6.2, rel=1e-6)


def test_a_backing_of_sld_zero(tmp_path):
    # air on null-reflecting water: the profile comes out in SLD all the same
    q, r, dr = synthetic()
    with kelvane.Fit(q, r, dr, folder=tmp_path, seed=2, **dict(SMALL, substrate_sld=0.0)) as fit:
        fit.run(200, progress=False)
        depth, sld = fit.profile()
        assert fit.best.substrate_sld == 0.0 and fit.best.profile_unit == SMALL["film_sld"]
        assert sld[-1] == pytest.approx(0.0, abs=1e-6) and np.all(np.isfinite(sld))
    assert kelvane.open(tmp_path).profile()[1][-1] == pytest.approx(0.0, abs=1e-5)  # from rho.dat


def test_background_and_smoothness_keywords(tmp_path):
    q, r, dr = synthetic()
    with pytest.raises(ValueError, match="background"):
        kelvane.Fit(q, r, dr, folder=tmp_path / "bad", background="sometimes", **SMALL)
    with pytest.raises(ValueError, match="smoothness"):
        kelvane.Fit(q, r, dr, folder=tmp_path / "bad", smoothness=-1, **SMALL)
    # scored by the kernels, whose figures the host sees: the search's score is then exactly data plus penalty
    with kelvane.Fit(q, r, dr, folder=tmp_path / "fixed", background=1e-6, smoothness=0.01, seed=3,
                     fast_scoring=False, **SMALL) as fit:
        last = fit.run(300, progress=False)
        assert last.background == 1e-6
        assert last.penalty > 0
        best = fit.best
        assert best.best_score == pytest.approx(best.figure_of_merit + best.penalty, rel=1e-12)
        assert best.figure_of_merit <= last.figure_of_merit + last.penalty
        q_best, _ = fit.curve()
        q_last, _ = fit.curve("last")
        assert len(q_best) == len(q_last)
    with kelvane.Fit(q, r, dr, folder=tmp_path / "fit", background="fit", seed=3, **SMALL) as fit:
        fit.run(300, progress=False)
        assert (tmp_path / "fit" / "pop-background.dat").read_text().startswith("background ")
        # 40 points less 8 boxes, the roughness and the background (the scale is not fitted)
        assert fit.best.reduced_chi_square == pytest.approx(fit.best.chi_square * 40 / 30, rel=1e-15)
    # the background's own options: half the moves, held in a narrow band (the start clamped into it)
    with kelvane.Fit(q, r, dr, folder=tmp_path / "band", background="fit", seed=3, background_bounds=(2e-7, 3e-7),
                     background_move_percent=50, **SMALL) as fit:
        assert fit.start_figures.background == 3e-7
        assert 2e-7 <= fit.run(300, progress=False).background <= 3e-7
    with pytest.raises(kelvane.FitError, match="BackgroundLower"):
        kelvane.Fit(q, r, dr, folder=tmp_path / "bad", background_bounds=(1e-4, 1e-6), **SMALL)


def test_search_keywords(tmp_path):
    q, r, dr = synthetic()
    for bad in (dict(objective="chi"), dict(moves=(10, 5)), dict(moves=(50, 50, 1)), dict(moves=(1.5, 0, 0)),
                dict(replicas=0), dict(replicas=2.5), dict(replicas=True)):
        with pytest.raises((ValueError, kelvane.FitError)):
            kelvane.Fit(q, r, dr, folder=tmp_path / "bad", **bad, **SMALL)
    # chi-square is what the search minimises; the replicas are saved beside pop.dat
    with kelvane.Fit(q, r, dr, folder=tmp_path / "chains", objective="chi2", moves=(10, 5, 5), replicas=3, seed=4,
                     fast_scoring=False, **SMALL) as fit:
        best = fit.run(300, progress=False)
        assert best.figure_of_merit == best.chi_square
        assert {"pop-replica1.dat", "pop-replica2.dat"} <= {p.name for p in (tmp_path / "chains").iterdir()}


def _threads():
    return len(os.listdir("/proc/self/task"))


def test_threads_bound_the_kernel_team(tmp_path):
    """threads=2: the run adds its worker and at most 2 kernel threads."""
    q, r, dr = synthetic()
    with kelvane.Fit(q, r, dr, folder=tmp_path, threads=2, **SMALL) as fit:
        before = _threads()
        seen = []
        fit.run(20000, progress=False, poll=0.01, callback=lambda f: seen.append(_threads()))
    assert seen
    assert max(seen) - before <= 3
    with pytest.raises(ValueError, match="threads"):
        kelvane.Fit(q, r, dr, folder=tmp_path, threads=0, **SMALL)


def test_unreadable_saved_fit_is_kept_aside(tmp_path):
    """A pop.dat with a value the library cannot take: a warning with the
    reason, the file kept aside as it was, and a fresh start."""
    q, r, dr = synthetic()
    with kelvane.Fit(q, r, dr, folder=tmp_path, **SMALL) as fit:
        fit.run(3, progress=False)
    lines = (tmp_path / "pop.dat").read_text().splitlines()
    lines[4] = "1000"  # a box on the bound of the model
    corrupted = "\n".join(lines) + "\n"
    (tmp_path / "pop.dat").write_text(corrupted)
    with pytest.warns(kelvane.FitWarning, match="line 5: the density 1000"):
        with kelvane.Fit(q, r, dr, folder=tmp_path, **SMALL) as fit:
            assert "starts from the settings" in fit.note
            assert fit.figures.iteration == -1
    aside = list(tmp_path.glob("pop.dat.rejected-*"))
    assert len(aside) == 1 and aside[0].read_text() == corrupted


def test_checkpoint_that_cannot_be_written(tmp_path):
    """On a full disk (a file-size limit below the checkpoint's size) the run
    warns at once and ends with CheckpointError; pop.dat stays as it was."""
    script = tmp_path / "full.py"
    script.write_text(textwrap.dedent(f"""
        import resource, signal, sys, warnings
        from pathlib import Path
        sys.path.insert(0, {str(ROOT / 'python')!r})
        import numpy as np, kelvane
        q = np.linspace(0.01, 0.2, 40); r = 1 / (1 + (q / 0.0215) ** 4)
        settings = dict(boxes=400, film_length=41.0, film_sld=3.0, fit_norm_factor=0, auto=False)
        pop = Path(sys.argv[1]) / "pop.dat"
        with kelvane.Fit(q, r, 0.05 * r, folder=sys.argv[1], **settings) as fit:
            fit.run(3, progress=False)
        before = pop.read_text()
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (400, resource.RLIM_INFINITY))
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            with kelvane.Fit(q, r, 0.05 * r, folder=sys.argv[1], **settings) as fit:
                try:
                    fit.run(20, progress=False, poll=0.01)
                except kelvane.CheckpointError as e:
                    print("error:", e)
        print("warnings:", sum(issubclass(w.category, kelvane.FitWarning) for w in seen))
        print("intact:", pop.read_text() == before)
    """))
    out = subprocess.run([sys.executable, str(script), str(tmp_path)], check=True, capture_output=True, text=True,
                         env=dict(os.environ, OMP_WAIT_POLICY="PASSIVE")).stdout
    assert "error: " in out and "pop.dat could not be written" in out and "File too large" in out, out
    assert "warnings: 1" in out, out
    assert "intact: True" in out, out


def _setup_warnings():
    return json.loads((DATA / "readers" / "setup-warnings.json").read_text())["cases"]


@pytest.mark.parametrize("case", _setup_warnings(), ids=lambda c: c["code"])
def test_setup_warnings_carry_the_tools_codes(tmp_path, case):
    path = tmp_path / "case.dat"
    path.write_text(case["data"])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        data = kelvane.load(path)
        with kelvane.Fit(data.q, data.r, data.dr, data.dq, dq_kind=data.dq_kind, folder=tmp_path / "run", seed=3,
                         **case["python"]) as fit:
            fit.run(20, progress=False)
    codes = [w.message.code for w in caught if isinstance(w.message, kelvane.FitWarning)]
    assert case["code"] in codes


def test_set_up_from_the_data_and_its_refusals(tmp_path):
    data = kelvane.load(DATA / "measured" / "e361r.txt")
    with pytest.warns(kelvane.FitWarning, match="5 % \\(FWHM\\) is assumed"):
        fit = kelvane.Fit(data.q, data.r, data.dr, folder=tmp_path / "auto", seed=2)
    with fit:
        g = fit.guess
        assert fit.settings["SubstrateSLD"] == g.substrate_sld == pytest.approx(6.36, abs=0.1)
        assert fit.sources["SubstrateSLD"] == "data" and fit.default_iterations == g.iterations
        assert fit.settings["BoxCount"] == g.boxes and fit.settings["QSpreadPercent"] == 5.0
    # a window given instead of the guessed one is sized as the set-up sizes its own: boxes of
    # pi / (2 Qmax), 30 to 80, 500 iterations a box from 20000
    with kelvane.Fit(data.q, data.r, data.dr, folder=tmp_path / "window", film_length=400, resolution=5) as window:
        boxes = int(np.clip(np.round(400 * 2 * data.q[-1] / np.pi), 30, 80))
        assert window.settings["BoxCount"] == boxes > g.boxes and window.sources["BoxCount"] == "data"
        assert window.default_iterations == max(500 * boxes, 20000)
    given = kelvane.Fit(data.q, data.r, data.dr, folder=tmp_path / "given", substrate_sld=6.0, resolution=4)
    with given:
        assert given.settings["SubstrateSLD"] == 6.0 and given.sources["SubstrateSLD"] == "given"
        assert given.settings["QSpreadPercent"] == 4
        with pytest.raises(ValueError, match="iterations must be a whole number"):
            given.run(-5, progress=False)
        with pytest.raises(ValueError, match="iterations must be a whole number"):
            given.run(2.5, progress=False)
    for keywords, message in [(dict(film_length=float("nan")), "finite"), (dict(boxes=2**32 + 30), "32-bit"),
                              (dict(resolution=float("nan")), "resolution"),
                              (dict(probe="gamma"), "probe")]:
        with pytest.raises((ValueError, TypeError), match=message):
            kelvane.Fit(data.q, data.r, data.dr, folder=tmp_path / "bad", **keywords)
    with pytest.raises(ValueError, match="in percent"):
        kelvane.Fit(data.q, 100 * data.r, 100 * data.dr, folder=tmp_path / "bad")
    with pytest.raises(ValueError, match="1/nm"):
        kelvane.Fit(10 * data.q, data.r, data.dr, folder=tmp_path / "bad")
    with pytest.raises(ValueError, match="only to data without dq"):
        kelvane.Fit(data.q, data.r, data.dr, 0.05 * data.q, dq_kind="fwhm", folder=tmp_path / "bad", resolution=5)


def _setup_refusals():
    return json.loads((DATA / "readers" / "setup-refusals.json").read_text())["cases"]


@pytest.mark.parametrize("case", _setup_refusals(), ids=lambda c: c["code"] + " " + " ".join(map(str, c["cli"])))
def test_setup_refusals_carry_the_tools_codes(tmp_path, case):
    path = tmp_path / "case.dat"
    path.write_text(case["data"])
    data = kelvane.load(path)
    keywords = {k: float("nan") if v == "nan" else v for k, v in case["python"].items()}
    with pytest.raises(kelvane.SetupError) as refused:
        kelvane.Fit(data.q, data.r, data.dr, data.dq, dq_kind=data.dq_kind, folder=tmp_path / "run", **keywords)
    assert refused.value.code == case["code"]
    assert not (tmp_path / "run" / "pop.dat").exists()


def test_a_saved_fit_resumes_only_under_its_model(tmp_path):
    q, r, dr = synthetic()
    with kelvane.Fit(q, r, dr, folder=tmp_path, seed=2, **SMALL) as fit:
        fit.run(30, progress=False)
    with kelvane.Fit(q, r, dr, folder=tmp_path, seed=2, step_scale=0.2, **SMALL) as fit:  # the search's own
        fit.run(10, progress=False)
    changed = dict(SMALL, film_sld=3.5)
    with pytest.raises(kelvane.FitError, match=r"another model \(FilmSLD: 3 in the saved fit, 3.5 now\)"):
        kelvane.Fit(q, r, dr, folder=tmp_path, **changed)
