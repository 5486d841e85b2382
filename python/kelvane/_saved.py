"""A run folder read back without running it: kelvane.open(folder)."""

import json
from pathlib import Path

import numpy as np

from ._fit import Figures, profile_in_units, read_saved_state


def _model(path):
    """fit-model.txt: the fit's model fields, one "name value" a line, as the library writes it."""
    values = {}
    for line in path.read_text().splitlines():
        parts = line.split()
        if len(parts) == 2:
            try:
                number = float(parts[1])
            except ValueError:
                continue
            values[parts[0]] = int(number) if number.is_integer() else number
    return values


def _background(path):
    # pop-background.dat and BestSASolution-background.txt: one line, "background" and the value
    try:
        word, value = path.read_text().split()
        return float(value) if word == "background" else None
    except (OSError, ValueError):
        return None


class SavedFit:
    """A finished or interrupted run folder as read: `results` (kelvane-fit's
    results.json, or None for a folder of the Python package), `settings`
    (the model's fields: results.json's settings, else fit-model.txt),
    `best` (Figures of the best state: from results.json when there is one,
    else the saved file's roughness, scale, box SLDs and background, with
    None for the figures only a live fit computes), `interrupted`,
    `iterations_total`, profile() and curve(). Nothing in the folder is
    changed or locked, and nothing runs: kelvane.Fit on the same folder
    goes on with the fit."""

    def __init__(self, folder):
        self.folder = Path(folder).resolve()
        if not self.folder.is_dir():
            raise FileNotFoundError(f"{self.folder} is not a run folder (no such folder)")
        results = self.folder / "results.json"
        self.results = json.loads(results.read_text()) if results.exists() else None
        model = self.folder / "fit-model.txt"
        if self.results is not None and isinstance(self.results.get("settings"), dict):
            self.settings = dict(self.results["settings"])
        elif model.exists():
            self.settings = _model(model)
        else:
            raise FileNotFoundError(f"{self.folder} holds no fit: neither results.json nor fit-model.txt")
        self.settings = _model(model) | self.settings if model.exists() else self.settings
        self.interrupted = self.results.get("interrupted") if self.results else None
        self.iterations_total = self._saved_total()
        self.best = self._best()

    def _saved_total(self):
        try:
            for line in (self.folder / "saved-state.txt").read_text().splitlines():
                words = line.split()
                if words[:1] == ["pop.dat"] and "iterations" in words:
                    return int(words[words.index("iterations") + 1])
        except (OSError, ValueError, IndexError):
            pass
        return self.results.get("iterations_total") if self.results else None

    def _best(self):
        r = self.results
        if r is not None:
            return Figures(r["chi_square"], r["figure_of_merit"], r["roughness"], r.get("best_score"),
                           r.get("temperature"), r.get("best_iteration", -1), r.get("background", 0.0),
                           (r.get("smoothness") or {}).get("penalty", 0.0), r.get("reduced_chi_square"),
                           scale=r.get("scale_factor"), box_sld=tuple((r.get("boxes") or {}).get("sld") or ()) or None)
        for name, background in (("BestSASolution.txt", "BestSASolution-background.txt"),
                                 ("pop.dat", "pop-background.dat")):
            state = read_saved_state(self.folder / name, self.settings)
            if state:
                roughness = float((self.folder / name).read_text().split()[0])
                return Figures(None, None, roughness, None, None, -1, _background(self.folder / background),
                               None, None, **state)
        return None

    def profile(self):
        """(depth, sld) of the best state (results.json's), else of the last state the library
        wrote (rho.dat), in the settings' units."""
        if self.results is not None and "profile" in self.results:
            p = self.results["profile"]
            return np.asarray(p["depth"]), np.asarray(p["sld"])
        rows = np.loadtxt(self.folder / "rho.dat", ndmin=2)
        # relative to the last state's substrate, which pop.dat holds (a fitted one moves)
        state = read_saved_state(self.folder / "pop.dat", self.settings)
        return profile_in_units(self.settings, rows[:, 0], rows[:, 1], state.get("profile_unit"))

    def curve(self):
        """(q, r) of the calculated curve: results.json's at the data's Q, else the last state's
        that the library wrote (rf.dat)."""
        if self.results is not None and "curve" in self.results:
            c = self.results["curve"]
            return np.asarray(c["q"]), np.asarray(c["r_fit"])
        rows = np.loadtxt(self.folder / "rf.dat", ndmin=2)
        return rows[:, 0], rows[:, 1]

    def __setattr__(self, name, value):
        if "best" in self.__dict__:
            raise AttributeError("a fit read back with kelvane.open is read only; kelvane.Fit runs it on")
        super().__setattr__(name, value)

    def __repr__(self):
        return f"SavedFit({str(self.folder)!r})"


def open(folder):
    """A finished or interrupted run folder, read only (SavedFit)."""
    return SavedFit(folder)
