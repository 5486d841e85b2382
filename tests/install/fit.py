"""A Python host of an installed kelvane package: fits the shipped example for a few hundred
iterations and checks that the best score falls and that package and library agree.

    python fit.py DATA RUN_FOLDER
"""

import sys

import kelvane

data_path, folder = sys.argv[1], sys.argv[2]
assert kelvane.library_version() == kelvane.__version__, (kelvane.library_version(), kelvane.__version__)
data = kelvane.load(data_path)
with kelvane.Fit(data.q, data.r, data.dr, folder=folder, boxes=30, film_length=83.0, film_sld=3.0,
                 fit_norm_factor=0, objective_function=2) as fit:
    before = fit.figures.best_score
    fit.run(300, progress=False)
    after = fit.figures.best_score
print(f"Python host ({kelvane.__file__}), library {kelvane.library_version()}: "
      f"best score {before:g} -> {after:g} after 300 iterations")
sys.exit(0 if after < before else 1)
