"""The FitSettings record of include/KelvaneDll.h, field by field, and the
keyword names and defaults that kelvane-fit uses for it."""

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
        ("Reserved", _i32),
        ("Seed", _u64),
    ]


# kelvane-fit's defaults (kelvane-fit --help gives the reasons); the tests
# check that the two agree.
DEFAULTS = {
    "SubstrateSLD": 2.07, "FilmSLD": 2.07, "SuperphaseSLD": 0.0, "BoxCount": 40,
    "FilmAbsorption": 0.0, "SubstrateAbsorption": 0.0, "SuperphaseAbsorption": 0.0,
    "Wavelength": 5.0, "UseAbsorption": 0, "LeftOffset": 20.0, "QSpreadPercent": 0.0,
    "NormalizeToFirstPoint": 0, "FixedRoughness": 0.0, "DebugLogs": 0, "ImposePositivity": 0,
    "PointsPerLengthUnit": 1, "TotalLength": 0.0, "FilmLength": 100.0, "FitNormFactor": 1,
    "ObjectiveFunction": 0, "StepScale": 0.1, "RoughnessMovePercent": 5, "NormMovePercent": 5,
    "AbsorptionMovePercent": 0, "AcceptRule": 0, "StartTemperature": 0.05, "CycleLength": 200,
    "TempFactor": 0.4, "Gamma": 10.0, "FstunForm": 0, "AdaptiveTemp": 1,
    "TempCheckInterval": 100, "TargetDecayInterval": 2000, "TargetDecay": 0.9,
    "LowQCut": 0, "HighQCut": 0,
}
DEFAULT_ITERATIONS = 20000
# QSpreadPercent when the data carry dQ, as kelvane-fit
DEFAULT_SPREAD_WITH_DQ = 5.0


def python_name(field):
    """BoxCount -> boxes, the rest in snake case: FilmSLD -> film_sld."""
    if field == "BoxCount":
        return "boxes"
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", "_", field).lower()


KEYWORDS = {python_name(f): f for f in DEFAULTS}
