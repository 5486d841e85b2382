"""kelvane-ensemble: many fits of one curve, or chains of its posterior, their bands and the
numbers quoted from them.

    kelvane-ensemble DATA --runs 32 [--scheduler ADDRESS [--tls-ca-file CA --tls-cert CERT --tls-key KEY]]
                     [--seed S] [--out DIR] [-n ITERATIONS] [--threads N] [settings as kelvane-fit]
    kelvane-ensemble DATA --sample 400 --runs 4 [--thin 200] [--replicas 8] [the same]
"""

import argparse
import ssl
import sys
import tomllib
from pathlib import Path

from ._data import load
from ._ensemble import _connect, ensemble, plot_ensemble
from ._member import DEFAULT_CHECKPOINT
from ._posterior import sample
from ._settings import DEFAULT_ITERATIONS, KEYWORDS, SETTING_FIELDS, python_name

_RULES = {"greedy": 0, "metropolis": 1, "tunnelling": 2}
# kelvane-fit's options of the same names
_OPTIONS = [("--boxes", "boxes", int, "BoxCount: number of boxes"),
            ("--film-length", "film_length", float, "FilmLength in Å"),
            ("--sld-superphase", "superphase_sld", float, "SuperphaseSLD"),
            ("--sld-film", "film_sld", float, "FilmSLD, the reference density every box starts at"),
            ("--sld-substrate", "substrate_sld", float, "SubstrateSLD"),
            ("--wavelength", "wavelength", float, "Wavelength in Å")]


def _parser():
    p = argparse.ArgumentParser(prog="kelvane-ensemble", description=(
        "Run many independent free-form fits of one curve (each in a process of its own, locally or on a "
        "Dask cluster) and write ensemble.json (every run's figures and seed, the median profile, the 68 % "
        "and 95 % bands at each depth) and ensemble.png into the output folder. Settings as kelvane-fit: "
        "the defaults, then --settings, then the options given here."))
    p.add_argument("data", help="data file: columns Q R dR [dQ], '#' comments")
    p.add_argument("--runs", type=int, default=8, help="number of fits, or of chains with --sample (default 8)")
    p.add_argument("--sample", type=int, metavar="N", help="sample the posterior instead: N states in all of --runs "
                   "chains, each after a burn-in of -n iterations of the search, at the likelihood of the chi-square "
                   "(the bounds and the smoothness term its prior); the same command continues interrupted chains "
                   "to the same samples")
    p.add_argument("--thin", type=int, default=50, help="with --sample: iterations of a chain between two kept "
                                                        "states (default 50)")
    p.add_argument("--replicas", type=int, help="tempered replicas of every chain (with --sample) or fit, each a "
                                                "thread of its own")
    p.add_argument("-n", "--iterations", type=int, help=f"iterations of every fit (default {DEFAULT_ITERATIONS})")
    p.add_argument("--seed", type=int, help="base seed: run i uses a seed derived from it and i; the same seed "
                                            "and --threads repeat the ensemble exactly (default: drawn, and written)")
    p.add_argument("--scheduler", help="address of a Dask scheduler (tls://host:8786 with the --tls options, "
                                       "or as Dask's configuration secures it); default: local processes, which "
                                       "listen on no port")
    # the names and meaning of dask scheduler's and dask worker's options
    p.add_argument("--tls-ca-file", metavar="CA", help="CA certificate (PEM) that signed the cluster's certificates")
    p.add_argument("--tls-cert", metavar="CERT", help="certificate (PEM) this client shows the scheduler")
    p.add_argument("--tls-key", metavar="KEY", help="private key (PEM) of --tls-cert")
    p.add_argument("--threads", type=int, help="kernel threads of every fit (default: the processors shared "
                                               "out among the fits that run at once)")
    p.add_argument("--workers", type=int, help="local fits at once at most (default: processors / threads)")
    p.add_argument("-o", "--out", help="output folder, with a run folder per fit (default DATA-ensemble); "
                                       "the same command again continues the runs where they stopped")
    p.add_argument("-s", "--settings", help="TOML settings file, keys named as the FitSettings fields")
    for flag, _, kind, text in _OPTIONS:
        p.add_argument(flag, type=kind, help=text)
    p.add_argument("--resolution", type=float, help="dQ/Q in percent, FWHM: with a dQ column QSpreadPercent, "
                                                    "without one the dQ of every point")
    p.add_argument("--dq-kind", choices=["sigma", "fwhm"], help="what the dQ column holds (default sigma for "
                                                                ".ort files, fwhm otherwise)")
    p.add_argument("--rule", choices=list(_RULES), help="acceptance rule")
    p.add_argument("--set", action="append", default=[], metavar="KEYWORD=VALUE",
                   help="any other setting by its Python keyword (kelvane.KEYWORDS), e.g. --set step_scale=0.2")
    p.add_argument("--mean-sld", nargs=2, type=float, metavar=("FROM", "TO"),
                   help="also quote the mean SLD over this depth range (Å)")
    p.add_argument("--edge-tolerance", type=float, help="SLD difference that marks the film's edges for the "
                                                        "total thickness (default a tenth of the median's range)")
    p.add_argument("--checkpoint", type=int, default=DEFAULT_CHECKPOINT,
                   help=f"iterations between a run's recorded states (default {DEFAULT_CHECKPOINT})")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    return p


def _settings_file(path):
    try:
        with open(path, "rb") as f:
            table = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        raise ValueError(f"{path}: {e}") from None
    settings, iterations = {}, table.pop("Iterations", None)
    for key, value in table.items():
        name = python_name(key)
        if key not in SETTING_FIELDS and name not in KEYWORDS:
            raise ValueError(f"{path}: unknown key '{key}'")
        settings[name] = value
    return settings, iterations


def _value(text):
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def _security(args):
    """Dask's Security for the --tls options (None without them: Dask's configuration applies)."""
    files = {"--tls-ca-file": args.tls_ca_file, "--tls-cert": args.tls_cert, "--tls-key": args.tls_key}
    if not any(files.values()):
        if args.scheduler and args.scheduler.startswith("tls://"):
            from distributed.security import Security

            if not Security().tls_ca_file:
                raise ValueError(f"{args.scheduler}: a tls:// scheduler needs --tls-ca-file, --tls-cert and "
                                 "--tls-key (or Dask's distributed.comm.tls configuration)")
        return None
    missing = [flag for flag, path in files.items() if not path]
    if missing:
        raise ValueError(f"--tls-ca-file, --tls-cert and --tls-key go together; missing {', '.join(missing)}")
    if not (args.scheduler or "").startswith("tls://"):
        raise ValueError("the --tls options are for a TLS scheduler: --scheduler tls://host:port")
    for flag, path in files.items():
        if not Path(path).is_file():
            raise ValueError(f"{flag} {path}: no such file")
    from distributed.security import Security

    security = Security(tls_ca_file=args.tls_ca_file, tls_client_cert=args.tls_cert,
                        tls_client_key=args.tls_key, require_encryption=True)
    try:  # a wrong file is told now, by its option, and not as a failure to connect
        security.get_connection_args("client")
    except ssl.SSLError as e:
        raise ValueError(f"--tls-ca-file {args.tls_ca_file}, --tls-cert {args.tls_cert}, --tls-key "
                         f"{args.tls_key}: not a CA certificate, certificate and matching key in PEM ({e})") from None
    return security


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        return _main(args)
    except (ValueError, RuntimeError, OSError, TypeError, ImportError) as e:
        print(f"kelvane-ensemble: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("kelvane-ensemble: stopped; the same command continues the runs", file=sys.stderr)
        return 130


def _main(args):
    data = load(args.data, dq_kind=args.dq_kind)
    settings, iterations = _settings_file(args.settings) if args.settings else ({}, None)
    for flag, name, _, _ in _OPTIONS:
        value = getattr(args, flag.lstrip("-").replace("-", "_"))
        if value is not None:
            settings[name] = value
    if args.rule:
        settings["accept_rule"] = _RULES[args.rule]
    if args.replicas is not None:
        settings["replicas"] = args.replicas
    for item in args.set:
        key, sep, text = item.partition("=")
        if not sep or key not in KEYWORDS:
            raise ValueError(f"--set {item}: expected KEYWORD=VALUE with a keyword of kelvane.KEYWORDS")
        settings[key] = _value(text)
    dq = data.dq
    if dq is not None:
        if args.resolution is not None:
            settings["q_spread_percent"] = args.resolution
    elif args.resolution:
        dq, data.dq_kind = args.resolution / 100.0 * data.q, "fwhm"
        settings["q_spread_percent"] = args.resolution
    iterations = args.iterations or iterations or DEFAULT_ITERATIONS
    out = Path(args.out) if args.out else Path(Path(args.data).stem + "-ensemble")
    client, own_client = _connect(args.scheduler, _security(args))
    common = dict(dq_kind=data.dq_kind or "sigma", folder=out, seed=args.seed, threads=args.threads,
                  workers=args.workers, client=client, checkpoint=args.checkpoint, progress=not args.quiet)
    try:
        if args.sample is None:
            result = ensemble(data.q, data.r, data.dr, dq, runs=args.runs, iterations=iterations, **common,
                              **settings)
        else:
            result = sample(data.q, data.r, data.dr, dq, samples=args.sample, chains=args.runs, thin=args.thin,
                            burn_in=iterations, **common, **settings)
    finally:
        if own_client:
            client.close()
    extra = {"data": str(Path(args.data).resolve()), "iterations": iterations, "settings": settings}
    if args.sample is not None:
        extra["sample"] = {"samples": len(result.profiles), "chains": args.runs, "thin": args.thin,
                           "burn_in": iterations}
    result.save(out / "ensemble.json", mean_range=args.mean_sld, tolerance=args.edge_tolerance, extra=extra)
    import matplotlib

    matplotlib.use("Agg")
    fig = plot_ensemble(result)
    fig.savefig(out / "ensemble.png", dpi=110)
    tables = result.write_tables(out)
    summary = result.summary(args.mean_sld, args.edge_tolerance)

    def interval(q, digits):
        if q["low"] is None:
            return "(too few runs for a 68 % interval)"
        return f"(68 %: {q['low']:.{digits}f} to {q['high']:.{digits}f})"

    t = summary["thickness"]
    what = f"{args.runs} runs" if args.sample is None else f"{len(result.profiles)} samples of {args.runs} chains"
    print(f"{what}, base seed {result.base_seed}; total thickness {t['median']:.1f} Å {interval(t, 1)}")
    if "mean_sld" in summary:
        m = summary["mean_sld"]
        print(f"mean SLD over {m['range'][0]:g} to {m['range'][1]:g} Å: {m['median']:.3f} {interval(m, 3)}")
    for name, q in result.parameters(args.mean_sld, args.edge_tolerance).items():
        if name in ("roughness", "scale", "background"):
            span = "" if q["lo68"] is None else f" (68 %: {q['lo68']:.4g} to {q['hi68']:.4g})"
            print(f"{name} {q['median']:.4g}{span}")
    families = result.families()
    if len(families) > 1:
        print(f"{sum(len(f.runs) for f in families)} runs fit the data equally well in {len(families)} families of "
              "distinct profiles: " + "; ".join(f"{len(f.runs)} runs ({100 * f.share:.0f} %), best chi2/N "
                                                f"{f.chi_square:.4g}" for f in families))
    for share in (68, 95):
        if result.band_note(share):
            print(result.band_note(share))
    if result.diagnostic is not None:
        rhat = ", ".join(f"{name} {value:.3f}" for name, value in result.diagnostic["split_rhat"].items())
        print(f"split R-hat {rhat}: " + ("converged" if result.diagnostic["converged"] else
                                         "not converged (above 1.05): sample longer before quoting the bands"))
    print(f"wrote {out / 'ensemble.json'}, {out / 'ensemble.png'}, " + ", ".join(str(t) for t in tables))
    return 0


if __name__ == "__main__":
    sys.exit(main())
