"""The package's version: the project's one version number, which its CMakeLists.txt sets.

An installed package carries it in _installed_version.py, written when the package was built;
from the source tree (PYTHONPATH=python) it is read from the CMakeLists.txt beside the package.
"""

import re
from pathlib import Path


def project_version(cmakelists):
    """The VERSION of the project() call of a CMakeLists.txt."""
    text = Path(cmakelists).read_text(encoding="utf-8")
    match = re.search(r"^project\(\s*Kelvane\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text, re.M)
    if match is None:
        raise RuntimeError(f"no project(Kelvane VERSION ...) in {cmakelists}")
    return match.group(1)


SOURCE_TREE_CMAKELISTS = Path(__file__).resolve().parents[2] / "CMakeLists.txt"

try:
    from ._installed_version import VERSION as __version__
except ImportError:
    __version__ = project_version(SOURCE_TREE_CMAKELISTS)
