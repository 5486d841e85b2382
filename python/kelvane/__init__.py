"""Kelvane from Python: free-form reflectivity fits with libKelvaneDll.

    import kelvane
    data = kelvane.load("curve.dat")
    with kelvane.Fit(data.q, data.r, data.dr, data.dq, dq_kind=data.dq_kind,
                     folder="run", boxes=30, film_length=83) as fit:
        fit.run(15000)
        fit.plot()

The library is found through the KELVANE_LIBRARY environment variable, next
to the package (where `pip install ./python` puts the one built in build/),
in the project's build folder, or on the system's library search path; it
must be of the package's own version.
"""

from ._data import Data, SetupError, library_dq, load
from ._ensemble import Ensemble, Family, ensemble, plot_ensemble
from ._posterior import effective_samples, sample, split_rhat
from ._fit import CheckpointError, Figures, Fit, FitError, FitWarning, Layer, Measurement, library_version
from ._guess import Guess, guess
from ._saved import SavedFit, open
from ._library import ENV_VARIABLE
from ._settings import DEFAULT_ITERATIONS, KEYWORDS, FitSettings, KelvaneOptions, defaults
from ._version import __version__

__all__ = ["CheckpointError", "Guess", "guess", "Data", "SetupError", "Ensemble", "Family", "Figures", "Fit", "FitError", "FitSettings", "Layer", "Measurement",
           "FitWarning", "KelvaneOptions", "SavedFit", "open", "load", "library_dq", "ensemble", "plot_ensemble", "sample", "split_rhat", "effective_samples", "defaults", "DEFAULTS",
           "DEFAULT_ITERATIONS", "KEYWORDS", "ENV_VARIABLE", "library_version", "__version__"]


def __getattr__(name):
    # DEFAULTS is the library's answer, read when first asked for
    if name == "DEFAULTS":
        return defaults()
    raise AttributeError(f"module 'kelvane' has no attribute {name!r}")
