"""Reflectivity data files, read as kelvane-fit reads them."""

import math
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))


@dataclass
class Data:
    """A curve: Q, R, dR and, when the file has a fourth column, dQ in the
    file's own convention (`dq_kind`: "sigma" or "fwhm")."""

    q: np.ndarray
    r: np.ndarray
    dr: np.ndarray
    dq: np.ndarray = None
    dq_kind: str = None
    header: list = field(default_factory=list)
    path: str = None


def library_dq(dq, dq_kind):
    """The library smears with a Gaussian whose standard deviation is half
    the dQ it is given: 2 sigma, or 2 FWHM / 2.3548."""
    if dq_kind not in ("sigma", "fwhm"):
        raise ValueError(f"dq_kind is 'sigma' or 'fwhm', not {dq_kind!r}")
    dq = np.asarray(dq, dtype=np.float64)
    return 2.0 * (dq if dq_kind == "sigma" else dq / FWHM_PER_SIGMA)


def load(path, dq_kind=None):
    """Reads a data file: whitespace-separated Q R dR [dQ], '#' comment lines
    kept as `header` (so an ORSO .ort file reads with its header). dQ is
    taken as 1 sigma for .ort files and as FWHM otherwise unless `dq_kind`
    says which. Rows that cannot be fitted raise ValueError with the line."""
    path = Path(path)
    rows, header, columns = [], [], None
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text:
                continue
            if text.startswith("#"):
                header.append(text[1:].strip())
                continue
            try:
                values = [float(v) for v in text.split()]
            except ValueError:
                raise ValueError(f"{path}:{number}: not a row of numbers: {text[:60]!r}") from None
            if len(values) < 3:
                raise ValueError(f"{path}:{number}: a point needs the columns Q, R and dR")
            values = values[:4]
            if columns is None:
                columns = len(values)
            elif len(values) != columns:
                raise ValueError(f"{path}:{number}: {len(values)} columns, the lines before it {columns}")
            if not all(math.isfinite(v) for v in values):
                raise ValueError(f"{path}:{number}: a value is not a finite number")
            q, r, dr = values[:3]
            if q < 0 or (rows and q < rows[-1][0]):
                raise ValueError(f"{path}:{number}: Q is negative or decreases")
            if r <= 0 or dr <= 0:
                raise ValueError(f"{path}:{number}: R and dR must be greater than 0 to be fitted")
            if columns == 4 and values[3] < 0:
                raise ValueError(f"{path}:{number}: dQ is negative")
            rows.append(values)
    if len(rows) < 2:
        raise ValueError(f"{path}: {len(rows)} data points; at least 2 are needed")
    a = np.array(rows, dtype=np.float64)
    kind = dq_kind or ("sigma" if path.suffix == ".ort" else "fwhm")
    has_dq = a.shape[1] == 4
    return Data(q=a[:, 0], r=a[:, 1], dr=a[:, 2], dq=a[:, 3] if has_dq else None,
                dq_kind=kind if has_dq else None, header=header, path=str(path))
