"""Driving a fit by hand: stops that keep the fit, the checks before the record, every fitted
number, a run folder read back, and the live plot in a notebook."""

import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import kelvane
from conftest import ROOT
from test_kelvane import SMALL, TOOL, synthetic

# a case that has not ended by then hangs
GUARD_SECONDS = 180


def _guarded(action):
    """action() on a thread of its own: its answer or its exception, and a failure rather than
    a hung suite when it does not end."""
    out = {}

    def target():
        try:
            out["value"] = action()
        except BaseException as e:  # a KeyboardInterrupt of a case is its answer too
            out["error"] = e

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(GUARD_SECONDS)
    assert not thread.is_alive(), "hung"
    return out


def _raises(error):
    def callback(figures):
        raise error
    return callback


def _stops_and_goes_on(fit):
    """After a stop: the fit was taken up again, idle (no run's index), the best state can be
    read, the checkpoint is there, and a later run ends (Start does nothing while a run goes on)."""
    assert fit.figures.iteration == -1
    assert np.isfinite(fit.best.chi_square)
    assert len(fit.best.box_sld) == fit.settings["BoxCount"]
    assert (fit.folder / "pop.dat").exists()
    q, r = fit.curve()
    assert len(q) and np.all(np.isfinite(r))
    assert fit.run(200, progress=False, poll=0.01).iteration == 199


GREEDY = {"accept_rule": 0}
METROPOLIS = {"accept_rule": 1}

# (case, settings beside SMALL, what is done to the fit (None: the Fit itself), the exception
# and its message (None: none), what must hold afterwards)
CASES = [
    ("callback raises", {}, lambda f: f.run(10**8, progress=False, callback=_raises(RuntimeError("from the callback")),
                                            poll=0.01), RuntimeError, "from the callback", _stops_and_goes_on),
    ("ctrl-c", {}, lambda f: f.run(10**8, progress=False, callback=_raises(KeyboardInterrupt()), poll=0.01),
     KeyboardInterrupt, None, _stops_and_goes_on),
    ("negative count", {}, lambda f: f.run(-5), ValueError, "from 1 to 2000000000", None),
    ("fractional count", {}, lambda f: f.run(2.5), ValueError, "from 1 to 2000000000", None),
    ("count past a C int", {}, lambda f: f.run(2**32 + 10), ValueError, "from 1 to 2000000000", None),
    ("count far past a C int", {}, lambda f: f.run(2**40), ValueError, "from 1 to 2000000000", None),
    ("poll of 0", {}, lambda f: f.run(10, poll=0), ValueError, "poll must be", None),
    ("boxes past a C int", {"boxes": 2**32 + 30}, None, ValueError, "beyond a 32-bit field", None),
    ("cut past a C int", {"low_q_cut": 2**32 + 5}, None, ValueError, "beyond a 32-bit field", None),
    ("scale as a range", {"scale": (0.5, 2.0)}, None, ValueError, "cannot be a range", None),
    ("scale of 0", {"scale": 0.0}, None, ValueError, "number above 0", None),
    ("scale beside fit_norm_factor", {"scale": 0.9, "fit_norm_factor": 0}, None, TypeError, "not both", None),
    ("q window upside down", {"q_min": 0.1, "q_max": 0.05}, None, ValueError, "must lie below", None),
    ("q window without points", {"q_min": 0.3}, None, ValueError, "no point", None),
    ("q window beside a cut", {"q_min": 0.05, "low_q_cut": 2}, None, TypeError, "not both", None),
    ("view on a negative port", {}, lambda f: f.view(-1), ValueError, "port must be", None),
    ("view on a port past 65535", {}, lambda f: f.view(70000), ValueError, "port must be", None),
    ("view on a port that is no number", {}, lambda f: f.view(True), ValueError, "port must be", None),
    ("greedy rule: no temperature", GREEDY, lambda f: f.run(50, progress=False, poll=0.01), None, None,
     lambda f: f.best.temperature is None and f.figures.temperature is None),
    ("metropolis rule: a temperature", METROPOLIS, lambda f: f.run(50, progress=False, poll=0.01), None, None,
     lambda f: f.best.temperature > 0),
]


@pytest.mark.parametrize("case,settings,action,error,message,after", CASES, ids=[c[0] for c in CASES])
def test_faulty_uses_end_with_an_error_or_as_documented(tmp_path, case, settings, action, error, message, after):
    q, r, dr = synthetic()
    given = dict(SMALL, **settings)
    if "scale" in settings and "fit_norm_factor" not in settings:
        given.pop("fit_norm_factor")
    if action is None:
        out = _guarded(lambda: kelvane.Fit(q, r, dr, folder=tmp_path / "run", **given).close())
        assert isinstance(out.get("error"), error), out
        assert message in str(out["error"])
        assert not (tmp_path / "run" / "pop.dat").exists()
        return
    with kelvane.Fit(q, r, dr, folder=tmp_path / "run", **given) as fit:
        out = _guarded(lambda: action(fit))
        if error is None:
            assert "error" not in out, out
        else:
            assert isinstance(out.get("error"), error), out
            assert message is None or message in str(out["error"])
        if after is not None:
            result = _guarded(lambda: after(fit))
            assert "error" not in result, result
            assert result["value"] is not False


def test_figures_carry_every_fitted_number(tmp_path):
    """A held scale fits r/c as the library's unscaled fit of r; the window is kelvane-fit's
    cut; the scale and the box SLDs are the saved state's; kelvane.open reads them back."""
    q, r, dr = synthetic()
    # a power of two divides the data exactly: the two searches are then the same
    held = dict(SMALL, scale=0.5, q_min=0.02, q_max=0.15)
    held.pop("fit_norm_factor")
    with kelvane.Fit(q, 0.5 * r, 0.5 * dr, folder=tmp_path / "held", seed=5, **held) as a:
        a.run(300, progress=False, poll=0.01)
        best_held, curve_held = a.best, a.curve()
        window = a.settings["LowQCut"], a.settings["HighQCut"]
    bounds = tuple(b / 0.5 for b in kelvane._fit.BACKGROUND_BOUNDS)  # the held fit's, in units of r/0.5
    with kelvane.Fit(q, r, dr, folder=tmp_path / "one", seed=5, low_q_cut=window[0], high_q_cut=window[1],
                     background_bounds=bounds, **SMALL) as b:
        b.run(300, progress=False, poll=0.01)
        best_one, curve_one = b.best, b.curve()
    assert window == (int(np.sum(q < 0.02)), int(np.sum(q > 0.15)))
    assert best_held.scale == 0.5 and best_one.scale == 1.0
    assert best_held.chi_square == best_one.chi_square
    assert best_held.background == 0.5 * best_one.background
    assert np.array_equal(curve_held[1], 0.5 * curve_one[1])
    assert best_held.box_sld == best_one.box_sld
    assert len(best_one.box_sld) == SMALL["boxes"]

    fitted = dict(SMALL, scale="fit")
    fitted.pop("fit_norm_factor")
    with kelvane.Fit(q, r, dr, folder=tmp_path / "fitted", **fitted) as c:
        c.run(300, progress=False, poll=0.01)
        best = c.best
    assert best.scale is not None and best.scale != 1.0
    saved = kelvane.open(tmp_path / "fitted")
    assert saved.best.box_sld == best.box_sld and saved.best.scale == pytest.approx(best.scale, rel=1e-5)
    assert saved.best.roughness == pytest.approx(best.roughness, rel=1e-5)
    assert saved.settings["BoxCount"] == SMALL["boxes"] and saved.iterations_total == 300
    with pytest.raises(AttributeError, match="read only"):
        saved.best = None


def test_open_reads_the_tools_results(tmp_path):
    """kelvane.open of kelvane-fit's folder: its results.json's figures, and --q-min/--q-max
    as the same cuts that q_min/q_max give."""
    if not TOOL.exists():
        pytest.skip("kelvane-fit is not built")
    q, r, dr = synthetic()
    data = tmp_path / "d.dat"
    np.savetxt(data, np.column_stack([q, r, dr]))
    run = subprocess.run([str(TOOL), str(data), "--boxes", "8", "--film-length", "41", "-n", "200", "-q",
                          "--q-min", "0.02", "--q-max", "0.15", "--out", str(tmp_path / "run")],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    results = json.loads((tmp_path / "run" / "results.json").read_text())
    saved = kelvane.open(tmp_path / "run")
    assert saved.best.chi_square == results["chi_square"] and list(saved.best.box_sld) == results["boxes"]["sld"]
    assert saved.best.scale == results["scale_factor"] and saved.interrupted is False
    assert np.array_equal(saved.curve()[1], results["curve"]["r_fit"])
    with kelvane.Fit(q, r, dr, folder=tmp_path / "py", q_min=0.02, q_max=0.15, **SMALL) as fit:
        assert (fit.settings["LowQCut"], fit.settings["HighQCut"]) == (results["settings"]["LowQCut"],
                                                                       results["settings"]["HighQCut"])


def test_live_fit_in_a_notebook(tmp_path):
    """A notebook that fits with live=True executes headless, and its output holds the plot and
    the progress: the notebook's bar, or the plain line where ipywidgets cannot carry it."""
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    cells = [
        f"import sys\nsys.path.insert(0, {str(ROOT / 'python')!r})\nsys.path.insert(0, {str(ROOT / 'python' / 'tests')!r})",
        "import kelvane\nfrom test_kelvane import SMALL, synthetic\nq, r, dr = synthetic()",
        f"fit = kelvane.Fit(q, r, dr, folder={str(tmp_path / 'run')!r}, **SMALL)\n"
        "final = fit.run(400, live=True, poll=0.05)\nfit.close()\nprint(final.iteration)",
    ]
    book = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in cells])
    client = nbclient.NotebookClient(book, timeout=GUARD_SECONDS, kernel_name="python3",
                                     resources={"metadata": {"path": str(tmp_path)}})
    client.execute()
    outputs = book.cells[-1].outputs
    kinds = {k for o in outputs for k in o.get("data", {})}
    assert "image/png" in kinds
    if kelvane._fit._notebook_bar_works():
        assert "application/vnd.jupyter.widget-view+json" in kinds, "tqdm.auto's notebook bar"
    else:
        assert any(o.get("name") == "stderr" and "400/400" in o.get("text", "") for o in outputs)
    assert any(o.get("name") == "stdout" and "399" in o.get("text", "") for o in outputs)
    assert not any(o.get("output_type") == "error" for o in outputs)


def test_progress_in_a_log_has_no_carriage_returns(tmp_path):
    script = (f"import sys; sys.path.insert(0, {str(ROOT / 'python')!r}); sys.path.insert(0, "
              f"{str(ROOT / 'python' / 'tests')!r})\n"
              "import kelvane\nfrom test_kelvane import SMALL, synthetic\nq, r, dr = synthetic()\n"
              f"with kelvane.Fit(q, r, dr, folder={str(tmp_path / 'run')!r}, **SMALL) as fit:\n"
              "    fit.run(300, poll=0.01)\n")
    log = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=GUARD_SECONDS,
                         env=dict(os.environ, OMP_WAIT_POLICY="PASSIVE"))
    assert log.returncode == 0, log.stderr
    assert "\r" not in log.stderr and "300/300" in log.stderr


def test_view_serves_the_fit_with_its_token_until_closed(tmp_path):
    """fit.view() is kelvane-fit's live view: state.json answers the token only, follows a run to
    its end, and the port closes with the fit."""
    from urllib.error import HTTPError, URLError
    from urllib.request import urlopen

    def state(address):
        with urlopen(address, timeout=10) as reply:
            return json.load(reply)

    q, r, dr = synthetic()
    fit = kelvane.Fit(q, r, dr, folder=tmp_path / "run", **SMALL)
    url = fit.view()
    base, token = url.split("/?token=")
    assert base.startswith("http://127.0.0.1:")
    before = state(f"{base}/state.json?token={token}")
    assert before["iterations"] == 0 and len(before["data"]["q"]) == len(q)
    fit.run(300, progress=False, poll=0.02)
    after = state(f"{base}/state.json?token={token}")
    assert after["iteration"] == 300 and after["finished"]
    assert after["chi2"] == pytest.approx(fit.best.chi_square)
    assert len(after["profile"]["depth"]) == len(after["profile"]["sld_best"]) > 0
    with pytest.raises(HTTPError) as refused:
        urlopen(f"{base}/state.json", timeout=10)
    assert refused.value.code == 403
    fit.close()
    with pytest.raises(URLError):
        urlopen(f"{base}/state.json?token={token}", timeout=10)
