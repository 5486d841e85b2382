"""Reflectivity data files, read by the rules of kelvane-fit's reader
(tools/kelvane-fit/DataFile.h); both are tested on tests/data/readers/.

A file is ORSO text when its first line is "# # ORSO ...": its YAML header
(after "# ") states the columns' units (1/nm is converted to 1/Å) and
whether dR and dQ are sigma or FWHM; further data sets follow
"# data_set:" lines. Any other file is plain columns Q R dR [dQ] with '#'
comment lines, Q in 1/Å, and dQ the FWHM unless `dq_kind` says otherwise.
"""

import math
import re
import warnings
from dataclasses import dataclass, field

import numpy as np
import yaml

FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))
# Whitespace or semicolons separate columns; a comma only on a line with neither ("Q,R,dR"),
# so that decimal commas are refused, not split into other numbers.
_SEPARATORS = re.compile(r"[\s;]+")
_SPACE_OR_SEMICOLON = re.compile(r"[\s;]")
_ORSO_FIRST_LINE = re.compile(r"^#\s*#\s*ORSO\b", re.I)
_Q_UNITS = {"1/angstrom": 1.0, "1/a": 1.0, "angstrom**-1": 1.0, "1/nm": 0.1, "nm**-1": 0.1}


class FitWarning(UserWarning):
    """Something the library reported while the fit goes on: a saved file
    it could not resume (and kept aside), a checkpoint it could not write;
    or an assumption made of the data. `code` is a short stable name (those
    of kelvane-fit's results.json warning_codes), None for the library's."""

    def __init__(self, message, code=None):
        super().__init__(message)
        self.code = code


class SetupError(ValueError):
    """A mistake in the data or the settings caught before the fit; `code`
    is the short stable name kelvane-fit prints in brackets for the same."""

    def __init__(self, message, code):
        super().__init__(message)
        self.code = code


@dataclass
class Data:
    """A curve: Q (1/Å), R, dR (one sigma) and, when the file has a dQ
    column, dQ (1/Å) of the kind `dq_kind` names ("sigma" or "fwhm")."""

    q: np.ndarray
    r: np.ndarray
    dr: np.ndarray
    dq: np.ndarray = None
    dq_kind: str = None
    header: list = field(default_factory=list)
    path: str = None
    orso: bool = False
    data_sets: int = 1
    stated_dq_kind: str = None  # what the file's header states, None for a plain file
    dropped: int = 0            # points with R <= 0, left out
    first_dropped: int = None   # the file's line of the first of them
    extra_columns: int = 0      # columns past the fourth, ignored


def library_dq(dq, dq_kind):
    """The library smears with a Gaussian whose standard deviation is half
    the dQ it is given: 2 sigma, or 2 FWHM / 2.3548."""
    if dq_kind not in ("sigma", "fwhm"):
        raise ValueError(f"dq_kind is 'sigma' or 'fwhm', not {dq_kind!r}")
    dq = np.asarray(dq, dtype=np.float64)
    return 2.0 * (dq if dq_kind == "sigma" else dq / FWHM_PER_SIGMA)


def decide_dq_kind(stated, user):
    """The one rule: the file's statement, else the user's, else FWHM; a
    user's word against the file's is refused."""
    if stated and user and user != stated:
        raise ValueError(f"dq_kind={user!r} contradicts the file's header, whose dQ column is "
                         f"{'one standard deviation (sigma)' if stated == 'sigma' else 'the FWHM'}; "
                         "leave dq_kind out to take the header's word")
    return stated or user or "fwhm"


class _Rows:
    """The rows of one data set, checked as the library would refuse them."""

    def __init__(self, name):
        self.name, self.rows, self.columns = name, [], None
        self.dropped, self.first_dropped, self.extra_columns = 0, None, 0

    def add(self, number, values):
        where = f"{self.name}:{number}"
        if len(values) < 3:
            raise ValueError(f"{where}: a point needs the columns Q, R and dR; this line has {len(values)}")
        self.extra_columns = max(self.extra_columns, len(values) - 4)
        values = values[:4]
        if self.columns is None:
            self.columns = len(values)
        elif len(values) != self.columns:
            raise ValueError(f"{where}: this line has {len(values)} columns, the lines before it {self.columns}")
        if not all(math.isfinite(v) for v in values[:3]) or (len(values) == 4 and math.isinf(values[3])):
            raise ValueError(f"{where}: a value is not a finite number")
        q, r, dr = values[:3]
        if q < 0 or (self.rows and q < self.rows[-1][0]):
            raise ValueError(f"{where}: Q is negative or decreases")
        if dr <= 0:
            raise ValueError(f"{where}: dR is {dr:g}; every point needs an error above 0")
        if len(values) == 4:
            if values[3] < 0:
                raise ValueError(f"{where}: dQ is negative")
            if self.rows and math.isnan(values[3]) != math.isnan(self.rows[-1][3]):
                raise ValueError(f"{where}: dQ is not a number (nan) on some lines only")
        if r <= 0:  # background-subtracted data: left out, counted
            self.dropped += 1
            self.first_dropped = self.first_dropped or number
            return
        self.rows.append(values)

    def array(self, name):
        if len(self.rows) < 2:
            raise ValueError(f"{name}: {len(self.rows)} data points; at least 2 are needed")
        a = np.array(self.rows, dtype=np.float64)
        if not a[-1, 0] > a[0, 0]:
            raise ValueError(f"{name}: the Q values span no range")
        if a.shape[1] == 4 and math.isnan(a[0, 3]):
            a = a[:, :3]  # ORSO's "unknown" resolution
        return a


def _numbers(where, text):
    try:
        text = text.strip()
        fields = _SEPARATORS.split(text) if _SPACE_OR_SEMICOLON.search(text) else text.split(",")
        return [float(v) for v in fields if v]
    except ValueError:
        raise ValueError(f"{where}: not a row of numbers: {text[:60]!r}") from None


def _kind(column, what):
    value = str(column.get("value_is") or "sigma").lower()
    if value not in ("sigma", "fwhm"):
        raise ValueError(f"the {what} column states value_is {column.get('value_is')!r} "
                         "(this reader knows sigma and FWHM)")
    distribution = str(column.get("distribution") or "gaussian").lower()
    if distribution != "gaussian":
        raise ValueError(f"the {what} column states a {distribution} distribution (this reader knows gaussian)")
    return value


def _read_orso(lines, name, dataset):
    yaml_lines, header, sets, first = [], [], [], None
    for number, line in enumerate(lines, 1):
        text = line.rstrip("\r\n").strip(" \t")
        if not text:
            continue
        if not text.startswith("#"):
            if not sets:
                sets.append(("", []))
            sets[-1][1].append((number, text))
            continue
        content = text[1:]
        content = content[1:] if content.startswith(" ") else content
        if not sets:
            first = first or number
            yaml_lines.append(content)
            header.append(text[1:])
        elif content.startswith("data_set:"):
            sets.append((content[len("data_set:"):].strip(), []))
    try:
        root = yaml.safe_load("\n".join(yaml_lines)) or {}
    except yaml.YAMLError as e:
        line = getattr(getattr(e, "problem_mark", None), "line", 0)
        raise ValueError(f"{name}:{(first or 1) + line}: the ORSO header is not valid YAML: {e}") from None
    columns = root.get("columns") if isinstance(root, dict) else None
    if not isinstance(columns, list) or len(columns) < 3 or not all(isinstance(c, dict) for c in columns):
        raise ValueError(f"{name}: the header describes no columns Q, R and dR "
                         "('columns:' with at least three entries)")
    unit = str(columns[0].get("unit") or "").lower()
    if unit not in _Q_UNITS:
        raise ValueError(f"{name}: the Q column's unit is {repr(unit) if unit else 'not given'} "
                         "(this reader knows 1/angstrom and 1/nm)")
    r_unit = columns[1].get("unit")
    if r_unit not in (None, "", 1, "1") and str(r_unit).lower() != "none":
        raise ValueError(f"{name}: the R column's unit is {r_unit!r}; reflectivity has none")
    try:
        dr_kind = _kind(columns[2], "dR")
        dq_kind = _kind(columns[3], "dQ") if len(columns) >= 4 else None
    except ValueError as e:
        raise ValueError(f"{name}: {e}") from None
    if not sets:
        sets.append(("", []))
    count = len(sets)
    index = 0 if dataset is None else dataset
    if index >= count:
        numbers = "(number 0)" if count == 1 else f"(0 to {count - 1})"
        raise ValueError(f"{name}: dataset {index}, but the file has {count} data set{'s' if count > 1 else ''} "
                         f"{numbers}")
    scale = _Q_UNITS[unit]
    rows = _Rows(name)
    for number, text in sets[index][1]:
        values = _numbers(f"{name}:{number}", text)
        factors = (scale, 1.0, 1.0 / FWHM_PER_SIGMA if dr_kind == "fwhm" else 1.0, scale)
        rows.add(number, [v * f for v, f in zip(values, factors)] + values[4:])
    label = f"{name} (data set {index})" if count > 1 else name
    return rows.array(label), header, count, dq_kind, rows


def load(path, dq_kind=None, dataset=None):
    """Reads a data file (see the module's text). `dq_kind` ("sigma" or
    "fwhm") names the dQ column's kind where the file does not; against an
    ORSO header's statement it raises ValueError. `dataset` picks a data set
    of a multi-set ORSO file, from 0 (default the first). Rows that cannot
    be fitted raise ValueError with the line."""
    name = str(path)
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.readlines()
    first = next((line.strip() for line in lines if line.strip()), "")
    if _ORSO_FIRST_LINE.match(first):
        a, header, count, stated, rows = _read_orso(lines, name, dataset)
        orso = True
    else:
        if dataset:
            raise ValueError(f"{name}: dataset {dataset} asks for a data set of an ORSO file; "
                             "this file is plain columns with one")
        header, rows = [], _Rows(name)
        for number, line in enumerate(lines, 1):
            text = line.strip()
            if not text:
                continue
            if text.startswith("#"):
                header.append(text[1:].strip())
                continue
            rows.add(number, _numbers(f"{name}:{number}", text))
        a, count, stated, orso = rows.array(name), 1, None, False
    has_dq = a.shape[1] == 4
    kind = decide_dq_kind(stated, dq_kind) if has_dq else None
    if rows.dropped:
        warnings.warn(FitWarning(f"{rows.dropped} point{'s' if rows.dropped > 1 else ''} with R <= 0 (the first on line "
                                 f"{rows.first_dropped}) left out: a fit needs R > 0 (background-subtracted data "
                                 "have such points)", "points-dropped"), stacklevel=2)
    if rows.extra_columns:
        warnings.warn(FitWarning(f"{name} has {rows.extra_columns} column(s) past Q, R, dR and dQ; they are ignored",
                                 "extra-columns"), stacklevel=2)
    return Data(q=a[:, 0], r=a[:, 1], dr=a[:, 2], dq=a[:, 3] if has_dq else None, dq_kind=kind,
                header=header, path=name, orso=orso, data_sets=count, stated_dq_kind=stated,
                dropped=rows.dropped, first_dropped=rows.first_dropped, extra_columns=rows.extra_columns)
