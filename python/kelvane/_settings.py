"""The FitSettings record of include/KelvaneSettings.h, field by field, the
keyword names of its fields, and its defaults as the library states them."""

import ctypes
import re

_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_u64 = ctypes.c_uint64
_f64 = ctypes.c_double
_dp = ctypes.POINTER(ctypes.c_double)


class FitSettings(ctypes.Structure):
    """ctypes mirror of the C record; ctypes aligns each field on its own
    size exactly as the C compiler does, which the tests check."""

    _fields_ = [
        ("Directory", ctypes.c_wchar_p),
        ("QValues", _dp),
        ("ReflValues", _dp),
        ("ReflErrors", _dp),
        ("QErrors", _dp),
        ("DataCount", _i32),
        ("SubstrateSLD", _f64),
        ("FilmSLD", _f64),
        ("SuperphaseSLD", _f64),
        ("BoxCount", _i32),
        ("FilmAbsorption", _f64),
        ("SubstrateAbsorption", _f64),
        ("SuperphaseAbsorption", _f64),
        ("Wavelength", _f64),
        ("UseAbsorption", _i32),
        ("LeftOffset", _f64),
        ("QSpreadPercent", _f64),
        ("NormalizeToFirstPoint", _i32),
        ("FixedRoughness", _f64),
        ("DebugLogs", _i32),
        ("ImposePositivity", _i32),
        ("PointsPerLengthUnit", _i32),
        ("TotalLength", _f64),
        ("FilmLength", _f64),
        ("FitNormFactor", _i32),
        ("ObjectiveFunction", _i32),
        ("StepScale", _f64),
        ("RoughnessMovePercent", _i32),
        ("NormMovePercent", _i32),
        ("AbsorptionMovePercent", _i32),
        ("AcceptRule", _i32),
        ("StartTemperature", _f64),
        ("CycleLength", _i32),
        ("TempFactor", _f64),
        ("Gamma", _f64),
        ("FstunForm", _i32),
        ("AdaptiveTemp", _i32),
        ("TempCheckInterval", _i32),
        ("TargetDecayInterval", _i32),
        ("TargetDecay", _f64),
        ("LowQCut", _i32),
        ("HighQCut", _i32),
    ]


class KelvaneOptions(ctypes.Structure):
    """ctypes mirror of the KelvaneOptions record of include/KelvaneOptions.h."""

    _fields_ = [
        ("Size", _u32),
        ("BackgroundMode", _i32),
        ("Seed", _u64),
        ("FastScoring", _i32),
        ("Spare", _i32),
        ("Background", _f64),
        ("BackgroundLower", _f64),
        ("BackgroundUpper", _f64),
        ("Smoothness", _f64),
        ("BackgroundMovePercent", _i32),
        ("Spare2", _i32),
        ("BoxSldLower", _f64),
        ("BoxSldUpper", _f64),
        ("KeepModel", _i32),
        ("Sample", _i32),
        ("Objective", _i32),
        ("Replicas", _i32),
        ("RunMovePercent", _i32),
        ("LevelMovePercent", _i32),
        ("GradientMovePercent", _i32),
        ("ExchangeInterval", _i32),
        ("SubstrateMode", _i32),
        ("SubstrateMovePercent", _i32),
        ("SubstrateLower", _f64),
        ("SubstrateUpper", _f64),
        ("ProfileModel", _i32),
        ("SolventMovePercent", _i32),
        ("SolventGiven", _i32),
        ("MeasurementMovePercent", _i32),
        ("SolventSLD", _f64),
    ]


class KelvaneMeasurement(ctypes.Structure):
    """ctypes mirror of the KelvaneMeasurement record of include/KelvaneMeasurement.h."""

    _fields_ = [
        ("Size", _u32),
        ("DataCount", _i32),
        ("QValues", ctypes.POINTER(_f64)),
        ("ReflValues", ctypes.POINTER(_f64)),
        ("ReflErrors", ctypes.POINTER(_f64)),
        ("QErrors", ctypes.POINTER(_f64)),
        ("SuperphaseSLD", _f64),
        ("SubstrateSLD", _f64),
        ("SuperphaseAbsorption", _f64),
        ("SubstrateAbsorption", _f64),
        ("QSpreadPercent", _f64),
        ("LowQCut", _i32),
        ("HighQCut", _i32),
        ("FitNormFactor", _i32),
        ("BackgroundMode", _i32),
        ("Scale", _f64),
        ("Background", _f64),
        ("BackgroundLower", _f64),
        ("BackgroundUpper", _f64),
        ("SolventGiven", _i32),
        ("Spare", _i32),
        ("SolventSLD", _f64),
        ("SubstrateMode", _i32),
        ("FilmAbsent", _i32),
        ("SubstrateLower", _f64),
        ("SubstrateUpper", _f64),
    ]


class KelvaneLayer(ctypes.Structure):
    """ctypes mirror of the KelvaneLayer record of include/KelvaneMeasurement.h."""

    _fields_ = [("Size", _u32), ("Side", _i32)] + [
        (name + part, _f64)
        for name in ("Thickness", "SLD", "Roughness")
        for part in ("", "Lower", "Upper")
    ] + [("Absorption", _f64), ("Solvent", _f64), ("SolventLower", _f64), ("SolventUpper", _f64)]


class KelvaneSetup(ctypes.Structure):
    """ctypes mirror of the KelvaneSetup record of include/KelvaneSetup.h."""

    _fields_ = [
        ("Size", _u32),
        ("Probe", _i32),
        ("ProbeFromData", _i32),
        ("EdgeSeen", _i32),
        ("CriticalQ", _f64),
        ("SldDifference", _f64),
        ("Fronting", ctypes.c_char * 24),
        ("Backing", ctypes.c_char * 24),
        ("SuperphaseSLD", _f64),
        ("SubstrateSLD", _f64),
        ("FilmSLD", _f64),
        ("SlabSLD", _f64),
        ("Thickness", _f64),
        ("FilmLength", _f64),
        ("Background", _f64),
        ("BoxSldLower", _f64),
        ("BoxSldUpper", _f64),
        ("BoxCount", _i32),
        ("PointsPerLengthUnit", _i32),
        ("Iterations", _i32),
        ("QLooksNanometre", _i32),
        ("MediaConfidence", _f64),
        ("FilmConfidence", _f64),
        ("ResolutionPercent", _f64),
        ("RLooksPercent", _i32),
        ("Spare", _i32),
        ("SubstrateLower", _f64),
        ("SubstrateUpper", _f64),
    ]


DEFAULT_ITERATIONS = 20000

# fields the data and the run folder fill, not settings
_DATA_FIELDS = ("Directory", "QValues", "ReflValues", "ReflErrors", "QErrors", "DataCount")
SETTING_FIELDS = tuple(name for name, _ in FitSettings._fields_ if name not in _DATA_FIELDS)
INTEGER_FIELDS = frozenset(name for name, kind in FitSettings._fields_ if kind is _i32)


def defaults(have_dq=False):
    """The library's defaults (KelvaneDefaultSettings) as {field: value},
    for data with or without dQ."""
    from ._library import load_library

    s = FitSettings()
    someDq = ctypes.c_double(0.0)
    if have_dq:
        s.QErrors = ctypes.pointer(someDq)
    load_library().KelvaneDefaultSettings(ctypes.byref(s))
    return {name: getattr(s, name) for name in SETTING_FIELDS}


def python_name(field):
    """BoxCount -> boxes, the rest in snake case: FilmSLD -> film_sld."""
    if field == "BoxCount":
        return "boxes"
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", "_", field).lower()


KEYWORDS = {python_name(f): f for f in SETTING_FIELDS}
