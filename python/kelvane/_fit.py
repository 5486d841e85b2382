"""One fit in this process, driven through the library's exports."""

import ctypes
import dataclasses
import difflib
import math
import numbers
import sys
import threading
import time
import warnings
import weakref
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ._data import FitWarning, SetupError, library_dq
from ._guess import guess, high_q_background
from ._library import load_library, openmp_runtime
from ._settings import (DEFAULT_ITERATIONS, INTEGER_FIELDS, KEYWORDS, FitSettings, KelvaneLayer,
                        KelvaneMeasurement, KelvaneOptions, defaults)

XRAY_WAVELENGTH = 1.5418  # Cu K-alpha, for an X-ray set-up not given one (as kelvane-fit)

_lib = None
_live = None  # weak reference to the one live Fit
_lock = threading.Lock()


def _library():
    global _lib
    if _lib is None:
        _lib = load_library()
    return _lib


def library_version():
    """The version that the loaded libKelvaneDll reports (KelvaneVersion)."""
    return _library().KelvaneVersion().decode()


class FitError(RuntimeError):
    """A fit that could not be built or used; the message says why."""


class CheckpointError(FitError):
    """The fit ran, but its last checkpoint could not be written: pop.dat
    keeps the last one that could. The message says which file and why."""


@dataclass
class Figures:
    chi_square: float
    figure_of_merit: float
    roughness: float
    best_score: float
    temperature: float | None  # None for the greedy rule (AcceptRule 0), which has none
    iteration: int
    background: float = 0.0
    penalty: float = 0.0  # the smoothness term of the search's score, apart from the data's figures
    # chi-square per degree of freedom: the sum over the window divided by points less fitted
    # parameters; None when the parameters are at least as many as the points
    reduced_chi_square: float | None = None
    # the normalisation factor (the value held, or the fitted one) and the boxes' SLDs, top
    # down, read from the state's saved file; None while a run goes on, where no file holds them
    scale: float | None = None
    box_sld: tuple | None = None
    # the substrate's SLD: the settings' unless the fit refines it (a liquid backing read off
    # the data); and the SLD the library's densities are relative to (it, or FilmSLD where it is 0)
    substrate_sld: float | None = None
    profile_unit: float | None = None


# The smoothness schedule of kelvane-fit --smoothness auto (tools/kelvane-fit/main.cpp):
# lambda in units of the unpenalised fit's figure of merit per squared SLD step, raised
# tenfold while chi2/N stays within the margin of the lowest chi2/N so far.
SMOOTHNESS_STEPS = (0.01, 0.1, 1.0, 10.0, 100.0, 1000.0)
SMOOTHNESS_MARGIN = 0.10
# the library's bounds and move share of a fitted background (what 0 in the options gives)
BACKGROUND_BOUNDS = (1e-12, 1e-2)
BACKGROUND_MOVE_PERCENT = 5
# kelvane-fit's collective moves (run, level, ramp), in percent of the moves
MOVE_SHARES = (10, 5, 5)


def _contiguous(a, name):
    if a is None:
        return None
    a = np.ascontiguousarray(np.asarray(a, dtype=np.float64))
    if a.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional")
    return a


def _last_error(lib):
    return lib.LastError().decode("utf-8", "replace")


# what must be above 0 when given, as kelvane-fit's options (the library takes a FilmLength of 0)
_POSITIVE_FIELDS = ("FilmLength", "Wavelength")


def _check_keywords(settings):
    """What a record cannot say: unknown keywords and fractions for integer fields."""
    for key, value in settings.items():
        if key not in KEYWORDS:
            close = difflib.get_close_matches(key, KEYWORDS, n=1)
            hint = f"; did you mean {close[0]!r}?" if close else " (see kelvane.KEYWORDS)"
            raise TypeError(f"unknown setting {key!r}{hint}")
        if KEYWORDS[key] in INTEGER_FIELDS:
            if isinstance(value, bool) or not isinstance(value, numbers.Integral) and not (
                    isinstance(value, numbers.Real) and float(value).is_integer()):
                raise TypeError(f"{key} must be a whole number, not {value!r}")
            if not -2**31 <= int(value) < 2**31:
                raise ValueError(f"{key} is {value}, beyond a 32-bit field of the record")
        elif not isinstance(value, numbers.Real) or isinstance(value, bool):
            raise TypeError(f"{key} must be a number, not {value!r}")
        elif not math.isfinite(value):
            raise SetupError(f"{key} is {value}; give a finite number", "not-finite")
        if KEYWORDS[key] in _POSITIVE_FIELDS and not value > 0:
            raise SetupError(f"{key} is {value}; give a number above 0", "not-positive")


def _window(q, q_min, q_max, settings):
    """q_min and q_max (1/Å) as the record's point cuts {LowQCut, HighQCut}, as kelvane-fit
    converts --q-min and --q-max: the points kept are those with q_min <= Q <= q_max."""
    if q_min is None and q_max is None:
        return {}
    for key in ("low_q_cut", "high_q_cut"):
        if key in settings:
            raise TypeError(f"give q_min/q_max or {key}, not both: they set the same window")
    for name, value in (("q_min", q_min), ("q_max", q_max)):
        if value is not None and (isinstance(value, bool) or not isinstance(value, numbers.Real)
                                  or not math.isfinite(value)):
            raise TypeError(f"{name} must be a finite number (1/Å) or None, not {value!r}")
    if q_min is not None and q_max is not None and not q_min < q_max:
        raise ValueError(f"q_min ({q_min}) must lie below q_max ({q_max})")
    if np.any(np.diff(q) < 0):
        raise ValueError("q_min and q_max need q in ascending order")
    cuts = {}
    if q_min is not None:
        cuts["LowQCut"] = int(np.searchsorted(q, q_min, side="left"))
    if q_max is not None:
        cuts["HighQCut"] = int(len(q) - np.searchsorted(q, q_max, side="right"))
    if cuts.get("LowQCut", 0) + cuts.get("HighQCut", 0) >= len(q):
        raise ValueError(f"no point of the data lies within q_min {q_min} .. q_max {q_max}")
    return cuts


def _held_scale(scale, settings):
    """None for a fitted scale (or the settings' fit_norm_factor deciding), else the value to hold."""
    if scale is None:
        return None
    if "fit_norm_factor" in settings:
        raise TypeError("give scale or fit_norm_factor, not both")
    if isinstance(scale, str):
        if scale != "fit":
            raise ValueError(f'scale must be "fit", a number above 0 to hold, or None, not {scale!r}')
        return "fit"
    if isinstance(scale, (tuple, list)):
        # the library's fitted scale starts at 1 and has no bounds: a range could not be kept
        raise ValueError('scale cannot be a range: the library fits the scale from 1 without bounds; '
                         'give "fit", or a number to hold it at')
    if isinstance(scale, bool) or not isinstance(scale, numbers.Real) or not math.isfinite(scale) or not scale > 0:
        raise ValueError(f'scale must be "fit", a number above 0 to hold, or None, not {scale!r}')
    return float(scale)


@dataclass
class Measurement:
    """A further curve of the sample a Fit describes, fitted together with the
    Fit's own (kelvane-fit's [[measurement]] table): its data, and the keys of
    a table, each None for the value read off its data (media, resolution) or
    the default. `background` "fit", "off" or a number held; `scale` "fit" or
    a number held; `solvent_sld` the solvent of profile_model="solvent" (its
    backing's SLD unless given); `film` False for a curve of the bare
    substrate, which sees only the known layers."""

    q: object
    r: object
    dr: object
    dq: object = None
    dq_kind: str = None
    superphase_sld: float = None
    substrate_sld: float = None
    solvent_sld: float = None
    resolution: float = None
    background: object = "fit"
    scale: object = "fit"
    film: bool = True


@dataclass
class Layer:
    """A known slab beside the boxes (kelvane-fit's [[layer]] table): `side`
    "substrate" or "superphase", the medium it lies on; `thickness`, `sld`,
    `roughness` (of its interface towards that medium) and `solvent` (its
    solvent fraction under profile_model="solvent") each a number held or a
    (low, high) range fitted from its middle; `absorption` a number."""

    side: str
    thickness: object
    sld: object
    roughness: object = 0.0
    solvent: object = 0.0
    absorption: float = 0.0

    def record(self):
        if self.side not in ("substrate", "superphase"):
            raise ValueError(f'a layer\'s side must be "substrate" or "superphase", not {self.side!r}')
        rec = KelvaneLayer()
        rec.Size = ctypes.sizeof(KelvaneLayer)
        rec.Side = 1 if self.side == "superphase" else 0
        for name, given in (("Thickness", self.thickness), ("SLD", self.sld), ("Roughness", self.roughness),
                            ("Solvent", self.solvent)):
            if isinstance(given, (tuple, list)):
                if len(given) != 2 or not all(isinstance(v, numbers.Real) for v in given) or not given[0] < given[1]:
                    raise ValueError(f"a layer's {name.lower()} is a number or a (low, high) range with "
                                     f"low < high, not {given!r}")
                low, high = (float(v) for v in given)
                setattr(rec, name, 0.5 * (low + high))
                setattr(rec, name + "Lower", low)
                setattr(rec, name + "Upper", high)
            elif isinstance(given, numbers.Real) and not isinstance(given, bool):
                setattr(rec, name, float(given))
            else:
                raise ValueError(f"a layer's {name.lower()} is a number or a (low, high) range, not {given!r}")
        rec.Absorption = float(self.absorption)
        return rec


def _fitted_backing(g):
    """(low, high) within which a fit of several measurements refines a backing read off
    the data (the library's rule), or None when it is held."""
    lower, upper = ctypes.c_double(), ctypes.c_double()
    if _library().KelvaneFittedBacking(ctypes.byref(g.record), 1, ctypes.byref(lower), ctypes.byref(upper)) != 1:
        return None
    return lower.value, upper.value


def _init(lib, settings, options, threads, more=None, layers=None):
    """KelvaneInitModel (InitEx without further measurements or layers), with the runtime's
    thread limit of this thread set to `threads` for it (the library takes the limit of
    the thread that calls Init) and put back afterwards."""
    count = 0 if more is None else len(more)
    array = (KelvaneMeasurement * max(count, 1))(*(more or []))
    layer_count = 0 if layers is None else len(layers)
    layer_array = (KelvaneLayer * max(layer_count, 1))(*(layers or []))

    def call():
        return lib.KelvaneInitModel(ctypes.byref(settings), ctypes.byref(options), array, count, layer_array,
                                    layer_count)

    runtime = openmp_runtime() if threads is not None else None
    if runtime is None:
        return call()
    previous = runtime.omp_get_max_threads()
    runtime.omp_set_num_threads(int(threads))
    try:
        return call()
    finally:
        runtime.omp_set_num_threads(previous)


class Fit:
    """A free-form fit of (q, r, dr[, dq]) with its run folder.

    Keyword arguments are the FitSettings fields in snake case (boxes,
    film_length, film_sld, substrate_sld, ...), each with the library's
    default (kelvane.defaults()); the library judges their values and its
    message is raised as FitError. dq needs `dq_kind`: "sigma" or "fwhm"
    (kelvane.load decides it for a file, from its header or as FWHM).
    `seed` (an integer 1 .. 2**64 - 1) makes the search repeatable: the
    same seed, settings and thread count give the same fit bit for bit;
    None takes one from the clock. `fit.seed` is the seed used.
    `fast_scoring` (default True) scores box moves from kept block products
    in double precision, several times faster than the library's kernels;
    False scores every trial with the kernels. The curve and figures
    reported are the kernels' either way.
    `background`: "fit" (default, as kelvane-fit's; it starts at a tenth
    of the data's high-Q level), "off" (the library's behaviour without
    options), or a number held fixed. `smoothness`: None or "off", a lambda,
    or "auto" (run() then runs the schedule of kelvane-fit --smoothness
    auto; `fit.schedule` lists its stages). A fitted background stays
    within `background_bounds` (lower, upper) and takes
    `background_move_percent` of the moves. profile(), curve() and plot()
    show the best state found unless asked for the last one. `threads`
    limits the kernels' threads (default: the processor count, at most 8,
    or OMP_NUM_THREADS). `objective`: "chi2" (the chi-square per point, the
    default) or "selector" (the settings' objective_function; auto=False's
    default). `moves` (run, level, ramp): the percent of moves that shift a run
    of boxes, the whole film, or add a ramp (default (10, 5, 5); auto=False:
    (0, 0, 0)). `replicas` (default 1): chains of parallel tempering, each on
    a thread of its own. `measurements`: further curves of the sample
    (kelvane.Measurement), fitted together with this one on one profile:
    `profile_model` "shared" (one SLD profile) or "solvent" (each box's
    material SLD and solvent fraction; a new fit runs the first half of its
    first run() on one shared profile, the fractions at 0, as kelvane-fit
    does); measurements() and boxes() give each curve's part and the boxes.
    `layers`: known slabs beside the boxes (kelvane.Layer), shared by every
    measurement; layers() gives their fitted values. `sample=True`: the search
    is a Markov chain at the likelihood exp(-chi^2 / 2) of the chi-square (the
    bounds and the smoothness term its prior) that resumes where it was,
    instead of a minimiser (kelvane.sample runs chains of it). The library holds one fit per process: a second live Fit raises
    FitError. Use as a context manager, or call close()."""

    def __init__(self, q, r, dr, dq=None, *, folder, dq_kind=None, seed=None, background="fit",
                 smoothness=None, fast_scoring=True, threads=None, background_bounds=BACKGROUND_BOUNDS,
                 background_move_percent=BACKGROUND_MOVE_PERCENT, auto=True, probe=None, box_sld_bounds=None,
                 resolution=None, objective=None, moves=None, replicas=1, q_min=None, q_max=None,
                 scale=None, measurements=(), profile_model="shared", layers=(), sample=False, **settings):
        global _live
        _check_keywords(settings)
        scale = _held_scale(scale, settings)
        if dq is not None and dq_kind is None:
            raise ValueError("dq needs dq_kind: 'sigma' (one standard deviation) or 'fwhm'")
        if threads is not None and (int(threads) != threads or threads < 1):
            raise ValueError("threads must be a whole number of at least 1")
        with _lock:
            if _live is not None and _live() is not None and not _live()._closed:
                raise FitError("another Fit is live in this process (the library holds one fit); close it first")
            self._closed = True
            self._q, self._r, self._dr = (_contiguous(v, n) for v, n in ((q, "q"), (r, "r"), (dr, "dr")))
            if not (len(self._q) == len(self._r) == len(self._dr)):
                raise ValueError("q, r and dr must have the same length")
            self._dq = None if dq is None else library_dq(_contiguous(dq, "dq"), dq_kind)
            if self._dq is not None and len(self._dq) != len(self._q):
                raise ValueError("dq must have the length of q")
            if resolution is not None and (isinstance(resolution, bool) or not isinstance(resolution, numbers.Real)
                                           or not math.isfinite(resolution) or resolution < 0):
                raise SetupError(f"resolution is a dQ/Q in percent (FWHM) of at least 0, not {resolution!r}",
                                 "not-finite" if isinstance(resolution, numbers.Real) and not math.isfinite(resolution)
                                 else "not-positive")
            if resolution is not None and dq is not None:
                raise SetupError("resolution applies only to data without dq: the dq given sets the resolution "
                                 "point by point", "resolution-with-dq")
            values = defaults(have_dq=self._dq is not None)
            # the set-up read off the data, as kelvane-fit's (the library's rules), unless auto=False
            self.guess, self.sources, self.warnings = None, {}, []
            bounds = (0.0, 0.0)
            self.default_iterations = DEFAULT_ITERATIONS
            if auto:
                g = self.guess = guess(self._q, self._r, self._dr, dq, dq_kind, probe)
                if g.q_looks_nanometre:
                    raise SetupError("q looks like it is in 1/nm, not 1/A (its critical edge or its range say so): "
                                     "divide it by 10, or pass auto=False if it is in 1/A", "q-nanometre")
                if g.r_looks_percent:
                    raise SetupError(f"r reaches {max(self._r):g}: a reflectivity is at most about 1; if r is in "
                                     "percent, divide it (and dr) by 100", "r-percent")
                picked = {"SuperphaseSLD": g.superphase_sld, "SubstrateSLD": g.substrate_sld, "FilmSLD": g.film_sld,
                          "FilmLength": g.film_length, "BoxCount": g.boxes,
                          "PointsPerLengthUnit": g.points_per_length_unit}
                if g.probe == "xray":
                    picked["Wavelength"] = XRAY_WAVELENGTH
                values.update(picked)
                self.sources = dict.fromkeys(picked, "data")
                bounds = g.box_sld_bounds
                self.default_iterations = g.iterations
            for key, value in settings.items():
                values[KEYWORDS[key]] = value
                self.sources[KEYWORDS[key]] = "given"
            length = values["FilmLength"]
            if (auto and self.sources.get("FilmLength") == "given" and isinstance(length, numbers.Real)
                    and not isinstance(length, bool) and math.isfinite(length) and length > 0):
                # a window given instead of the one read off the data, sized by the set-up's rules
                sized = [ctypes.c_int32() for _ in range(3)]
                if _library().KelvaneSizeFit(float(length), float(self._q[-1]), len(self._q),
                                             *(ctypes.byref(v) for v in sized)) == 0:
                    for field, v in zip(("BoxCount", "PointsPerLengthUnit"), sized):
                        if self.sources.get(field) == "data":
                            values[field] = v.value
                    self.default_iterations = sized[2].value
            for field, value in _window(self._q, q_min, q_max, settings).items():
                values[field] = value
                self.sources[field] = "given"
            if scale is not None:
                values["FitNormFactor"] = 1 if scale == "fit" else 0
                self.sources["FitNormFactor"] = "given"
            # A held scale c is the library's unscaled fit of r/c: the same chi-square, with the
            # background in those units too. The library holds only 1, so the data are divided.
            self._scale = None if values["FitNormFactor"] == 1 else scale if isinstance(scale, float) else 1.0
            held = self._scale or 1.0
            self._r_fit, self._dr_fit = self._r / held, self._dr / held
            if box_sld_bounds is not None:
                bounds = tuple(float(b) for b in box_sld_bounds)
            elif auto:  # the range read off the data holds the media and the start chosen
                lower, upper = (ctypes.c_double(b) for b in bounds)
                try:
                    media = [float(values[k]) for k in ("SuperphaseSLD", "SubstrateSLD", "FilmSLD")]
                except (TypeError, ValueError):
                    media = None  # the library refuses such a setting below, with its message
                if media and _library().KelvaneBoxRange(ctypes.byref(lower), ctypes.byref(upper), *media) == 0:
                    bounds = (lower.value, upper.value)
            if self._dq is None and (resolution is not None or auto):
                percent = resolution if resolution is not None else self.guess.resolution_percent
                if resolution is None:
                    self._warn("no-resolution", "the data have no dq and no resolution was given: " + (
                        f"a dQ/Q of {percent:g} % (FWHM) is assumed, usual for neutron reflectometers"
                        if percent > 0 else "the curve is fitted without resolution smearing (usual for X-ray "
                                            "reflectometers)") + "; give resolution=P for the instrument's")
                if percent > 0:
                    self._dq = library_dq(percent / 100.0 * self._q, "fwhm")
                    values["QSpreadPercent"] = percent
            if auto and math.isnan(self.guess.thickness) and self.sources.get("FilmLength") == "data":
                self._warn("no-film-seen", "no film shows in the data (no fringes a slab would explain): "
                                           f"film_length {values['FilmLength']:g} is assumed; give film_length")
            self.settings = values
            self.folder = Path(folder).resolve()
            self.folder.mkdir(parents=True, exist_ok=True)

            s = FitSettings()
            for name, value in values.items():
                kind = dict(FitSettings._fields_)[name]
                setattr(s, name, int(value) if kind is ctypes.c_int32 else float(value))
            self._folder_text = str(self.folder)
            s.Directory = self._folder_text
            dp = ctypes.POINTER(ctypes.c_double)
            s.QValues = self._q.ctypes.data_as(dp)
            s.ReflValues = self._r_fit.ctypes.data_as(dp)
            s.ReflErrors = self._dr_fit.ctypes.data_as(dp)
            s.QErrors = self._dq.ctypes.data_as(dp) if self._dq is not None else None
            s.DataCount = len(self._q)
            lower, upper = (float(b) / held for b in background_bounds)
            # the values are the library's to judge (its message is raised as FitError)
            options = KelvaneOptions(Size=ctypes.sizeof(KelvaneOptions), FastScoring=1 if fast_scoring else 0,
                                     BackgroundLower=lower, BackgroundUpper=upper, BoxSldLower=bounds[0],
                                     BoxSldUpper=bounds[1], KeepModel=1)
            if int(background_move_percent) != background_move_percent:
                raise ValueError(f"background_move_percent must be a whole number, not {background_move_percent!r}")
            options.BackgroundMovePercent = int(background_move_percent)
            if objective not in (None, "chi2", "selector"):
                raise ValueError(f"objective must be 'chi2' or 'selector', not {objective!r}")
            options.Objective = 1 if (objective or ("chi2" if auto else "selector")) == "chi2" else 0
            if sample:
                if objective == "selector":
                    raise ValueError("sample=True samples the likelihood of the chi-square: objective must be 'chi2'")
                options.Sample, options.Objective = 1, 1
            moves = MOVE_SHARES if moves is None and auto else (0, 0, 0) if moves is None else moves
            if len(moves) != 3 or any(isinstance(m, bool) or int(m) != m or not 0 <= m <= 100 for m in moves):
                raise ValueError(f"moves must be three whole percentages (run, level, ramp), not {moves!r}")
            options.RunMovePercent, options.LevelMovePercent, options.GradientMovePercent = (int(m) for m in moves)
            if isinstance(replicas, bool) or int(replicas) != replicas or not 1 <= replicas <= 64:
                raise ValueError(f"replicas must be a whole number from 1 to 64, not {replicas!r}")
            options.Replicas = int(replicas) if replicas > 1 else 0
            if seed is not None:
                if not 0 < int(seed) < 2**64:
                    raise ValueError(f"seed must be an integer from 1 to 2**64 - 1, not {seed}")
                options.Seed = int(seed)
            if background == "fit":
                options.BackgroundMode = 1
                options.Background = 0.1 * high_q_background(self._r_fit)
                if lower < upper:
                    options.Background = min(max(options.Background, lower), upper)
            elif background != "off":
                if isinstance(background, str) or not float(background) >= 0:
                    raise ValueError(f'background must be "fit", "off" or a number of at least 0, not {background!r}')
                options.BackgroundMode = 2
                options.Background = float(background) / held
            # a liquid backing read off the data is refined by the fit, as kelvane-fit does
            low, high = self.guess.substrate_bounds if self.guess is not None else (0.0, 0.0)
            if measurements and self.guess is not None:
                low, high = _fitted_backing(self.guess) or (0.0, 0.0)
            if self.sources.get("SubstrateSLD") == "data" and low < high:
                options.SubstrateMode, options.SubstrateLower, options.SubstrateUpper = 1, low, high
            if profile_model not in ("shared", "solvent"):
                raise ValueError(f'profile_model must be "shared" or "solvent", not {profile_model!r}')
            options.ProfileModel = 1 if profile_model == "solvent" else 0
            # a new solvent fit of several curves fits one shared profile first (kelvane-fit's staging)
            self.profile_model = profile_model
            self._stage_solvent = (profile_model == "solvent" and bool(measurements)
                                   and not (self.folder / "pop.dat").exists())
            if self._stage_solvent:
                options.ProfileModel = 0
            self._more = [self._further(m, k, values, auto, probe, q_min, q_max, (lower * held, upper * held))
                          for k, m in enumerate(measurements)]
            self._layers = [layer.record() for layer in layers]
            # each further curve is one more for the search to follow (kelvane-fit's rule)
            self.default_iterations *= 1 + len(self._more)
            self._auto_smoothness = smoothness == "auto"
            if smoothness not in (None, "off", "auto"):
                if isinstance(smoothness, str) or not float(smoothness) >= 0:
                    raise ValueError(f'smoothness must be "auto", "off", None or a number of at least 0, '
                                     f'not {smoothness!r}')
                options.Smoothness = float(smoothness)
            self._record, self._options, self._threads = s, options, threads
            points = s.DataCount - max(s.LowQCut, 0) - max(s.HighQCut, 0)
            fitted = (s.BoxCount + (s.FixedRoughness <= 0) + (s.FitNormFactor == 1) + (s.UseAbsorption != 0)
                      + (options.BackgroundMode == 1) + (options.SubstrateMode == 1))
            self._points, self._free = points, points - fitted
            self.schedule = []
            self._warned_checkpoint = None
            self._running = False
            self._open()
            _live = weakref.ref(self)
            self.start_figures = self._poll()

    def _further(self, m, k, values, auto, probe, q_min, q_max, background_bounds):
        """Measurement m (the k-th further one) as the library's record, its arrays kept."""
        if not isinstance(m, Measurement):
            raise TypeError(f"measurements[{k}] must be a kelvane.Measurement, not {type(m).__name__}")
        q, r, dr = (_contiguous(v, f"measurements[{k}].{n}") for v, n in ((m.q, "q"), (m.r, "r"), (m.dr, "dr")))
        if not (len(q) == len(r) == len(dr)):
            raise ValueError(f"measurements[{k}]: q, r and dr must have the same length")
        if m.dq is not None and m.dq_kind is None:
            raise ValueError(f"measurements[{k}]: dq needs dq_kind: 'sigma' or 'fwhm'")
        dq = None if m.dq is None else library_dq(_contiguous(m.dq, f"measurements[{k}].dq"), m.dq_kind)
        g = guess(q, r, dr, m.dq, m.dq_kind, probe or (self.guess.probe if self.guess else None)) if auto else None
        rec = KelvaneMeasurement(Size=ctypes.sizeof(KelvaneMeasurement), DataCount=len(q))
        rec.SuperphaseSLD = (m.superphase_sld if m.superphase_sld is not None
                             else g.superphase_sld if g is not None else values["SuperphaseSLD"])
        rec.SubstrateSLD = (m.substrate_sld if m.substrate_sld is not None
                            else g.substrate_sld if g is not None else values["SubstrateSLD"])
        rec.SuperphaseAbsorption, rec.SubstrateAbsorption = values["SuperphaseAbsorption"], values["SubstrateAbsorption"]
        if dq is not None:
            rec.QSpreadPercent = defaults(have_dq=True)["QSpreadPercent"]
        elif m.resolution is not None or auto:
            percent = m.resolution if m.resolution is not None else g.resolution_percent
            if percent > 0:
                dq = library_dq(percent / 100.0 * q, "fwhm")
                rec.QSpreadPercent = percent
        for field, value in _window(q, q_min, q_max, {}).items():
            setattr(rec, field, value)
        if m.scale == "fit":
            rec.FitNormFactor = values["FitNormFactor"]
        else:
            rec.Scale = _held_scale(m.scale, {})
        lower, upper = background_bounds
        if m.background == "fit":
            rec.BackgroundMode, rec.BackgroundLower, rec.BackgroundUpper = 1, lower, upper
            rec.Background = min(max(0.1 * high_q_background(r), lower), upper) if lower < upper else 0.0
        elif m.background != "off":
            if isinstance(m.background, str) or not float(m.background) >= 0:
                raise ValueError(f'measurements[{k}].background must be "fit", "off" or a number of at least 0')
            rec.BackgroundMode, rec.Background = 2, float(m.background)
        if m.solvent_sld is not None:
            rec.SolventGiven, rec.SolventSLD = 1, float(m.solvent_sld)
        if not isinstance(m.film, bool):
            raise ValueError(f"measurements[{k}].film must be True or False")
        rec.FilmAbsent = 0 if m.film else 1
        bounds = _fitted_backing(g) if g is not None and m.substrate_sld is None else None
        if bounds is not None:
            rec.SubstrateMode, (rec.SubstrateLower, rec.SubstrateUpper) = 1, bounds
        dp = ctypes.POINTER(ctypes.c_double)
        rec.QValues, rec.ReflValues, rec.ReflErrors = (a.ctypes.data_as(dp) for a in (q, r, dr))
        rec.QErrors = dq.ctypes.data_as(dp) if dq is not None else None
        return rec, (q, r, dr, dq)

    def measurements(self, which="best"):
        """Every measurement's part of the best (or "last") state, the Fit's own first: a list
        of dicts with depth (from the top of the first box), sld (absolute, that measurement's
        under the solvent model), q and r_fit (the library's curve), chi_square (of that
        measurement), scale, background and substrate_sld."""
        if which not in ("best", "last"):
            raise ValueError(f'which must be "best" or "last", not {which!r}')
        self._check()
        lib, dp, out = _library(), ctypes.POINTER(ctypes.c_double), []
        for k in range(1 + len(self._more)):
            profile, curve = ctypes.c_int(), ctypes.c_int()
            lib.KelvaneMeasurementSizes(k, ctypes.byref(profile), ctypes.byref(curve))
            depth, sld = np.empty(profile.value), np.empty(profile.value)
            q, refl = np.empty(curve.value), np.empty(curve.value)
            chi, scale, background, substrate = (ctypes.c_double() for _ in range(4))
            if lib.KelvaneGetMeasurementData(k, 1 if which == "best" else 0, *(a.ctypes.data_as(dp) for a in
                                             (depth, sld, q, refl)), ctypes.byref(chi), ctypes.byref(scale),
                                             ctypes.byref(background), ctypes.byref(substrate)) != 0:
                raise FitError(_last_error(lib))
            held = (self._scale or 1.0) if k == 0 else 1.0
            out.append({"depth": depth - self.grid_start, "sld": sld, "q": q, "r_fit": refl * held,
                        "chi_square": chi.value, "scale": scale.value * held, "background": background.value * held,
                        "substrate_sld": substrate.value})
        return out

    def layers(self, which="best"):
        """The known layers of the best (or "last") state, as dicts of side, thickness, sld,
        roughness and solvent (that state's values) and the (low, high) range of each fitted one
        (None where held)."""
        if which not in ("best", "last"):
            raise ValueError(f'which must be "best" or "last", not {which!r}')
        self._check()
        lib = _library()
        records = (KelvaneLayer * max(len(self._layers), 1))()
        for rec in records:
            rec.Size = ctypes.sizeof(KelvaneLayer)
        if lib.KelvaneGetLayers(1 if which == "best" else 0, records, len(self._layers)) != len(self._layers):
            raise FitError(_last_error(lib))
        out = []
        for rec in records[:len(self._layers)]:
            one = {"side": "superphase" if rec.Side == 1 else "substrate"}
            for name in ("Thickness", "SLD", "Roughness", "Solvent"):
                low, high = getattr(rec, name + "Lower"), getattr(rec, name + "Upper")
                one[name.lower()] = getattr(rec, name)
                one[name.lower() + "_range"] = (low, high) if low < high else None
            out.append(one)
        return out

    def fitted_values(self, which="best"):
        """The fitted numbers beside the boxes, roughness, scale and background, of the best (or
        "last") state, by name: each fitted value of a known layer (layer<k>_thickness, _sld,
        _roughness, _solvent; k from 1 in the order of `layers`) and each fitted scale,
        background and backing of a further measurement (measurement<k>_scale, _background,
        _substrate_sld; k from 2, the Fit's own curve being the first)."""
        out = {}
        if self._layers:
            for k, layer in enumerate(self.layers(which), start=1):
                for quantity in ("thickness", "sld", "roughness", "solvent"):
                    if layer[quantity + "_range"] is not None:
                        out[f"layer{k}_{quantity}"] = layer[quantity]
        if self._more:
            for k, ((rec, _), m) in enumerate(zip(self._more, self.measurements(which)[1:]), start=2):
                for name, fitted in (("scale", rec.FitNormFactor == 1), ("background", rec.BackgroundMode == 1),
                                     ("substrate_sld", rec.SubstrateMode == 1)):
                    if fitted:
                        out[f"measurement{k}_{name}"] = m[name]
        return out

    def boxes(self, which="best"):
        """(material_sld, solvent_fraction) of every box from the top, of the best (or "last")
        state; the fractions are 0 unless profile_model="solvent"."""
        if which not in ("best", "last"):
            raise ValueError(f'which must be "best" or "last", not {which!r}')
        self._check()
        n = self.settings["BoxCount"]
        material, solvent = np.empty(n), np.empty(n)
        dp = ctypes.POINTER(ctypes.c_double)
        if _library().KelvaneGetBoxes(1 if which == "best" else 0, material.ctypes.data_as(dp),
                                      solvent.ctypes.data_as(dp)) != n:
            raise FitError(_last_error(_library()))
        return material, solvent

    live_figure = None  # the figure of the last run(live=True)
    grid_start = None  # the grid's start above the first box, once the library holds the fit
    _layers = ()
    _viewer = None  # the live web view of view()

    def view(self, port=0):
        """Serves kelvane-fit's live web view of this fit on 127.0.0.1 (`port`, 0 for a free
        one) and returns its address, with the token that every request needs. The page shows
        the state now and follows every later run(); it is served until stop_view() or close().
        One view per process."""
        self._check()
        from ._view import Viewer, check_port

        check_port(port)
        if self._viewer is None:
            self._viewer = Viewer(_library(), port)
        self._viewer.update(self, self._poll())
        return self._viewer.url

    def stop_view(self):
        """Closes the live view's port (nothing when none is open)."""
        if self._viewer is not None:
            self._viewer.stop()
            self._viewer = None

    def _warn(self, code, text):
        self.warnings.append((code, text))
        warnings.warn(FitWarning(text, code), stacklevel=3)

    def _open(self):
        """InitEx with the current options: a new fit, or the same one continued from its folder."""
        lib = _library()
        if not _init(lib, self._record, self._options, self._threads, [rec for rec, _ in self._more], self._layers):
            raise FitError(_last_error(lib))
        # depths count from the grid's start, above the first box by LeftOffset and any superphase-side layers
        self.grid_start = lib.KelvaneGridStart()
        self.seed = self._options.Seed = lib.FitSeed()
        self._closed = False
        # a saved file that could not be resumed, set aside by the library
        self.note = _last_error(lib)
        if self.note:
            warnings.warn(self.note, FitWarning, stacklevel=3)
        profile, curve = ctypes.c_int(), ctypes.c_int()
        lib.ArraySizes(ctypes.byref(profile), ctypes.byref(curve))
        self._sizes = (profile.value, curve.value)
        self._last = None

    @property
    def smoothness(self):
        """The lambda in force (the one chosen, after an automatic schedule)."""
        return self._options.Smoothness

    # the data as given
    q = property(lambda self: self._q)
    r = property(lambda self: self._r)
    dr = property(lambda self: self._dr)

    def _check(self):
        if self._closed:
            raise FitError("this fit is closed")

    def _buffers(self):
        n_profile, n_curve = self._sizes
        return np.empty(n_profile), np.empty(n_profile), np.empty(n_curve), np.empty(n_curve)

    def _poll(self):
        lib = _library()
        depth, density, q, refl = self._buffers()
        rough, chi, fom = ctypes.c_double(), ctypes.c_double(), ctypes.c_double()
        stopped = ctypes.c_int()
        dp = ctypes.POINTER(ctypes.c_double)
        index = lib.GetData(depth.ctypes.data_as(dp), density.ctypes.data_as(dp), q.ctypes.data_as(dp),
                            refl.ctypes.data_as(dp), ctypes.byref(rough), ctypes.byref(chi), ctypes.byref(fom),
                            ctypes.byref(stopped))
        figures = self._figures(chi.value, fom.value, rough.value, index, saved="pop.dat")
        self._last = (depth, density, q, refl, figures)
        return figures

    def _poll_best(self):
        lib = _library()
        depth, density, q, refl = self._buffers()
        rough, chi, fom, background = (ctypes.c_double() for _ in range(4))
        dp = ctypes.POINTER(ctypes.c_double)
        index = lib.GetBestData(depth.ctypes.data_as(dp), density.ctypes.data_as(dp), q.ctypes.data_as(dp),
                                refl.ctypes.data_as(dp), ctypes.byref(rough), ctypes.byref(chi), ctypes.byref(fom),
                                ctypes.byref(background))
        figures = self._figures(chi.value, fom.value, rough.value, index, background.value,
                                saved="BestSASolution.txt")
        return depth, density, q, refl, figures

    def _figures(self, chi, fom, roughness, index, background=None, saved=None):
        """Figures of the state GetData or GetBestData just handed out, whose terms GetFitTerms
        answers; `background` when the call handed out its own; `saved` the file that holds the
        state once no run goes on (the library serves no box SLDs or scale)."""
        terms_background, penalty, substrate, unit = (ctypes.c_double() for _ in range(4))
        _library().GetFitTerms(ctypes.byref(terms_background), ctypes.byref(penalty))
        _library().KelvaneGetSubstrate(ctypes.byref(substrate), ctypes.byref(unit))
        best, temperature = _search_figures()
        reduced = chi * self._points / self._free if self._free > 0 else None
        held = self._scale or 1.0
        figures = Figures(chi, fom, roughness, best, None if self.settings["AcceptRule"] == 0 else temperature,
                          index, (terms_background.value if background is None else background) * held,
                          penalty.value, reduced, scale=self._scale, substrate_sld=substrate.value,
                          profile_unit=unit.value)
        if saved is not None and not self._running:
            figures = dataclasses.replace(figures, **self._saved_state(saved))
        return figures

    def _saved_state(self, name):
        """{scale, box_sld} of a saved file of the folder (BestSASolution.txt falls back on
        pop.dat, as kelvane-fit reads it); {} when neither holds this fit's boxes."""
        names = (name, "pop.dat") if name != "pop.dat" else (name,)
        for n in names:
            got = read_saved_state(self.folder / n, self.settings, self._scale)
            if got:
                return got
        return {}

    @property
    def best(self):
        """Figures of the best state found (the run's result); `figures` is the last state."""
        self._check()
        return self._poll_best()[4]

    def _state(self, which):
        if which not in ("best", "last"):
            raise ValueError(f'which must be "best" or "last", not {which!r}')
        self._check()
        if which == "best":
            return self._poll_best()
        self._poll()
        return self._last

    def _checkpoint(self):
        """(status, iteration) of the run's last checkpoint: 1 written, 0
        not (warned of once), -1 none yet."""
        at = ctypes.c_int()
        status = _library().CheckpointStatus(ctypes.byref(at))
        if status == 0 and self._warned_checkpoint != at.value:
            self._warned_checkpoint = at.value
            warnings.warn(_last_error(_library()), FitWarning, stacklevel=3)
        return status, at.value

    def run(self, iterations=None, progress=True, callback=None, poll=0.25, live=False):
        """Runs `iterations` search iterations (default: what the set-up read
        off the data chose, else DEFAULT_ITERATIONS) and returns the final Figures.
        While it runs, the figures are polled a few times a second for a
        progress bar and for `callback(figures)`. The bar is tqdm.auto's: a
        notebook's bar in a notebook, text on a terminal, and a plain line
        every few seconds otherwise (a log gets no carriage returns).
        `live=True` redraws the data and the current fit, the residuals and
        the profile as the fit goes, at most twice a second: in a notebook
        in the cell's output, elsewhere in a matplotlib figure
        (`fit.live_figure`). A checkpoint that cannot be written is warned
        of at once (FitWarning); when a run's last one fails, run raises
        CheckpointError. Any exception while it runs (Ctrl-C, a callback
        that raises) stops the worker with a checkpoint and is re-raised;
        the fit stays open on its saved state, to be read or run on. With
        smoothness "auto" the schedule follows; the Figures are then the
        final stage's."""
        if iterations is None:
            iterations = self.default_iterations
        _check_iterations(iterations)
        if isinstance(poll, bool) or not isinstance(poll, numbers.Real) or not 0 < poll <= 60:
            raise ValueError(f"poll must be a number of seconds above 0 and at most 60, not {poll!r}")
        if live:
            from ._live import LivePlot

            self.live_figure = None
            plot = LivePlot(self)
            self.live_figure = plot.figure
            callback = plot.chain(callback)
        if self._stage_solvent:
            # half the run on one shared profile, the fractions fitted on from it at 0
            half = iterations // 2
            if half > 0:
                self._run(half, progress, callback, poll)
            _library().Cancel()
            self._options.ProfileModel = 1
            self._stage_solvent = False
            self._open()
            iterations -= half
        figures = self._run(iterations, progress, callback, poll)
        if self._auto_smoothness and not self.schedule:
            figures = self._smoothness_schedule(iterations, progress, callback, poll)
        if live:
            plot.final()
        return figures

    def _restart(self, smoothness):
        """The same fit continued from its folder's saved state with another lambda."""
        _library().Cancel()
        self._options.Smoothness = smoothness
        self._open()

    def _smoothness_schedule(self, iterations, progress, callback, poll):
        best = self.best
        lowest = best.chi_square
        # the best state's saved file, as kelvane-fit reads it
        boxes = self._saved_state("BestSASolution.txt").get("box_sld") or ()
        steps = float(np.sum(np.diff(boxes) ** 2))
        unit = best.figure_of_merit / steps if steps > 0 else 0.0
        stage = max(2000, iterations // 5)
        self.schedule = [{"lambda": 0.0, "chi_square": lowest, "accepted": True}]
        chosen = 0.0
        figures = None
        for step in SMOOTHNESS_STEPS if unit > 0 else ():
            self._restart(step * unit)
            figures = self._run(stage, progress, callback, poll)
            chi = self.best.chi_square
            within = chi <= (1 + SMOOTHNESS_MARGIN) * lowest
            self.schedule.append({"lambda": step * unit, "chi_square": chi, "accepted": within})
            if not within:
                break
            chosen, lowest = step * unit, min(lowest, chi)
        if self.schedule[-1]["accepted"] is False:
            self._restart(chosen)
            figures = self._run(stage, progress, callback, poll)
        return figures if figures is not None else self.figures

    def _run(self, iterations, progress, callback, poll):
        self._check()
        _check_iterations(iterations)
        lib = _library()
        bar = _Progress(iterations, greedy=self.settings["AcceptRule"] == 0) if progress else None
        self._warned_checkpoint = None
        self._running = True
        try:
            # inside: a Ctrl-C just after the worker starts still stops it with a checkpoint
            lib.Start(int(iterations))
            if self._viewer is not None:
                self._viewer.began = time.monotonic()
            while True:
                figures = self._poll()
                self._checkpoint()
                if bar:
                    bar.update(figures)
                if self._viewer is not None:
                    self._viewer.update(self, figures, iterations, figures.iteration == iterations - 1)
                if callback:
                    callback(figures)
                if figures.iteration == iterations - 1:
                    break
                time.sleep(poll)
            # the last checkpoint follows the refresh that served the last index
            deadline = time.monotonic() + 120
            status, at = self._checkpoint()
            while at != iterations - 1 and time.monotonic() < deadline:
                time.sleep(0.005)
                status, at = self._checkpoint()
        except BaseException:
            self._running = False
            self._stop_keeping_open()
            raise
        finally:
            self._running = False
            if bar:
                bar.close()
        if status == 0:
            raise CheckpointError(_last_error(lib))
        # the run's last state is pop.dat's now
        return dataclasses.replace(figures, **self._saved_state("pop.dat"))

    def _stop_keeping_open(self):
        """Stops the worker with its checkpoint and takes the fit up again from the folder's
        saved state, idle, so that what it found can be read and a later run goes on."""
        global _live
        _library().Cancel()
        self._closed = True
        self._checkpoint()  # a stop's checkpoint that failed is warned of
        try:
            self._open()
        except BaseException:
            with _lock:
                _live = None
            raise

    @property
    def figures(self):
        """The current Figures (chi_square, figure_of_merit, roughness,
        best_score, temperature, iteration, background, penalty,
        reduced_chi_square)."""
        self._check()
        return self._poll()

    def sample(self, samples=400, thin=100, progress=True):
        """Samples the posterior from where the fit is: a Markov chain at the likelihood
        exp(-chi^2 / 2) of the data's errors (the boxes' bounds and the smoothness term its
        prior), of which every `thin`-th state is kept, `samples` of them; the fit so far is
        its burn-in. Needs the chi-square objective; with several measurements the profile and
        curve are the first measurement's and the likelihood is that of all. Returns an Ensemble of
        the kept states (method "posterior", bands, parameters(), curve_bands() and a
        `diagnostic` of the one chain's halves); the fit's replicas, if any, temper the chain.
        The fit then goes on minimising from the chain's last state."""
        self._check()
        if self._options.Objective != 1:
            raise ValueError("sample() samples the likelihood of the chi-square: the fit's objective must be 'chi2'")
        for name, value, least in (("samples", samples, 1), ("thin", thin, 1)):
            if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < least:
                raise ValueError(f"{name} must be a whole number of at least {least}, not {value!r}")
        from ._ensemble import Ensemble
        from ._posterior import diagnostic

        lib = _library()
        total = ctypes.c_longlong()
        lib.IterationTotal(ctypes.byref(total))  # of the folder's last checkpoint: the burn-in
        lib.Cancel()
        kept, self._options.Sample = self._options.Sample, 1  # with the fit's replicas, tempered
        profiles, curves, figures, values = [], [], [], []
        bar = _Progress(int(samples), greedy=True) if progress else None
        try:
            self._open()
            for _ in range(int(samples)):
                figures.append(self._run(int(thin), False, None, 0.01))
                profiles.append(self.profile("last")[1])
                curves.append(self.curve("last"))
                values.append(self.fitted_values("last"))
                if bar:
                    bar.update(dataclasses.replace(figures[-1], iteration=len(figures) - 1))
        finally:
            if bar:
                bar.close()
            lib.Cancel()
            self._options.Sample = kept
            self._open()
        result = Ensemble.of(self.profile("last")[0], profiles, curves=curves, figures=figures,
                             folders=[str(self.folder)], seeds=[self.seed], method="posterior", points=self._points,
                             values=values)
        result.diagnostic = diagnostic(result, 1, int(total.value), int(thin))
        return result

    def profile(self, which="best"):
        """(depth, sld) of the best state found or of the "last" one: depth in
        the length unit with 0 at the top of the first box, SLD in the unit
        of the settings' SLDs."""
        depth, density, _, _, figures = self._state(which)
        return profile_in_units(self.settings, depth, density, figures.profile_unit, self.grid_start)

    def curve(self, which="best"):
        """(q, r) of the calculated curve of the best state or the "last" one."""
        q, r = self._state(which)[2:4]
        return q.copy(), r * (self._scale or 1.0)

    def plot(self, ax=None, which="best"):
        """Data with error bars and the fit (log R), and the SLD profile, of
        the best state or the "last" one; `ax` is a pair of matplotlib axes
        or None for a new figure."""
        import matplotlib.pyplot as plt

        q, r = self.curve(which)
        depth, sld = self.profile(which)
        if ax is None:
            fig, ax = plt.subplots(1, 2, figsize=(11, 4))
        else:
            fig = ax[0].figure
        ax[0].errorbar(self._q, self._r, yerr=self._dr, fmt="o", ms=3, lw=1, label="data")
        ax[0].plot(q, r, "-", color="C3", label="fit")
        ax[0].set_yscale("log")
        ax[0].set_xlabel("Q (1/Å)")
        ax[0].set_ylabel("R")
        ax[0].legend()
        ax[1].plot(depth, sld, color="C3")
        ax[1].set_xlabel("depth (Å)")
        ax[1].set_ylabel("SLD (10⁻⁶ Å⁻²)")
        fig.tight_layout()
        return fig

    def close(self):
        """Stops the fit (writing its checkpoint) and frees it."""
        global _live
        self.stop_view()
        if not self._closed:
            _library().Cancel()
            self._closed = True
            self._checkpoint()  # a stop's checkpoint that failed is warned of
            with _lock:
                _live = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def profile_in_units(settings, depth, density, unit=None, start=None):
    """The library's profile (depth from the grid's start, `start` above the first box, by
    default LeftOffset; density relative to `unit`, the state's profile_unit, else the
    settings' substrate) as users get it: depth with 0 at the top of the first box, SLD in
    the settings' unit."""
    start = settings["LeftOffset"] if start is None else start
    return depth - start, density * (settings["SubstrateSLD"] if unit is None else unit)


def _search_figures():
    """The search's best score and temperature (SAparams)."""
    best, temperature, sign = ctypes.c_double(), ctypes.c_double(), ctypes.c_int()
    _library().SAparams(ctypes.byref(best), ctypes.byref(temperature), ctypes.byref(sign))
    return best.value, temperature.value


def read_saved_state(path, settings, held_scale=None):
    """{scale, box_sld} of a saved state (pop.dat or BestSASolution.txt: roughness,
    absorption, temperature, normalisation factor, target, then the densities of the
    superphase, the boxes and the substrate relative to FilmSLD); {} when it cannot be read
    or holds another number of boxes. The scale is the saved one when the fit fits it, else
    `held_scale`."""
    try:
        numbers_ = [float(v) for v in Path(path).read_text().split()]
    except (OSError, ValueError):
        return {}
    boxes = int(settings["BoxCount"])
    if len(numbers_) != 5 + boxes + 2:
        return {}
    film = float(settings["FilmSLD"])
    return {"scale": numbers_[3] if int(settings["FitNormFactor"]) == 1 else held_scale,
            "box_sld": tuple(d * film for d in numbers_[6:6 + boxes]), "substrate_sld": numbers_[-1] * film,
            # what rho.dat and GetData are relative to (include/KelvaneDll.h, KelvaneGetSubstrate)
            "profile_unit": numbers_[-1] * film if numbers_[-1] != 0 else film}


def _check_iterations(iterations):
    # Start takes a C int; a wrapped or fractional count would never reach its last index
    if isinstance(iterations, bool) or not isinstance(iterations, numbers.Integral) or \
            not 1 <= iterations <= 2_000_000_000:
        raise ValueError(f"iterations must be a whole number from 1 to 2000000000, not {iterations!r}")


def in_notebook():
    """Whether this runs in a Jupyter kernel (where output goes to a notebook's cells)."""
    ipython = sys.modules.get("IPython")
    shell = ipython.get_ipython() if ipython is not None else None
    return shell is not None and "IPKernelApp" in getattr(shell, "config", {})


def _notebook_bar_works():
    """tqdm's notebook bar needs ipywidgets 7 or later (Debian 12 ships 6, whose bar fails
    when it closes); without it the plain line serves in a notebook too."""
    try:
        import ipywidgets
    except ImportError:
        return False
    try:
        return int(ipywidgets.__version__.split(".")[0]) >= 7
    except ValueError:
        return False


class _Progress:
    """tqdm.auto's bar in a notebook or on a terminal; elsewhere (a log, a pipe) a plain line
    now and then, which writes no carriage returns."""

    def __init__(self, total, greedy):
        self.total = total
        self.greedy = greedy
        self.done = 0
        self.bar = None
        self.last = 0.0
        if (_notebook_bar_works() if in_notebook() else sys.stderr.isatty()):
            try:
                from tqdm.auto import tqdm

                self.bar = tqdm(total=total, unit="it", file=sys.stderr, dynamic_ncols=True)
            except ImportError:
                pass

    def update(self, f):
        done = f.iteration + 1
        text = f"chi2/N {f.chi_square:.4g}  FOM {f.figure_of_merit:.4g}"
        if not self.greedy:  # no temperature applies to the greedy rule
            text += f"  T {f.temperature:.3g}"
        if self.bar is not None:
            self.bar.update(max(0, done - self.done))
            self.bar.set_postfix_str(text, refresh=False)
        elif time.monotonic() - self.last > 2.0 or done == self.total:
            print(f"{done}/{self.total}  {text}", file=sys.stderr)
            self.last = time.monotonic()
        self.done = max(self.done, done)

    def close(self):
        if self.bar is not None:
            self.bar.close()
