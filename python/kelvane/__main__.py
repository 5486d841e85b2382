"""python3 -m kelvane ensemble ...: the kelvane-ensemble command from the source tree."""

import sys


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] != "ensemble":
        print("usage: python3 -m kelvane ensemble DATA [options]  (python3 -m kelvane ensemble --help)",
              file=sys.stderr)
        return 2
    from ._cli import main as ensemble_main

    return ensemble_main(argv[1:])


if __name__ == "__main__":
    sys.exit(main())
