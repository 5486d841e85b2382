#!/usr/bin/env python3
"""Writes the bash completion of a command from its own --help, so that it
knows every option the program has (CLI11's and argparse's layouts).

    completion.py OUT NAME -- COMMAND [ARGS...]

OUT is written only when the help could be read; a program whose help cannot
be run (an interpreter without the package's dependencies) fails the call.
"""

import re
import subprocess
import sys

# What the help cannot say: options whose value is a folder, a settings file,
# or one of a few words besides a number.
DIRECTORIES = {"-o", "--out"}
SETTINGS_FILES = {"-s", "--settings"}
WORDS = {"--background": "fit off", "--smoothness": "auto off"}

NUMBER = re.compile(r"^(INT|UINT|FLOAT)\b")
CHOICES = re.compile(r"\{([^}]*)\}")


def parse(help_text):
    """(options, {option: kind}, subcommands): kind is "flag", "number",
    "text", "file", "dir", "toml" or the words a value takes."""
    options, kinds, subcommands = [], {}, []
    section = None
    for line in help_text.splitlines():
        if line and not line[0].isspace():
            section = line.rstrip(":").strip().lower()
            continue
        if section == "subcommands":
            m = re.match(r"^  (\w[\w-]*)\s", line + " ")
            if m:
                subcommands.append(m.group(1))
            continue
        if section not in ("options", "optional arguments"):
            continue
        m = re.match(r"^  (-[^ ].*?)(?:\s{2,}|$)", line)
        if not m:
            continue
        # "-s,--settings TEXT", "-n ITERATIONS, --iterations ITERATIONS", "--probe TEXT:{a,b}"
        usage = m.group(1)
        names = re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", usage)
        rest = re.sub(r"(?<![\w-])--?[A-Za-z][\w-]*", " ", usage).replace(",", " ").split()
        value = rest[0] if rest and rest[0] not in ("Excludes:", "Needs:") else None
        choices = CHOICES.search(usage)
        if value is None:
            kind = "flag"
        elif choices:
            kind = choices.group(1).replace(",", " ")
        elif NUMBER.match(value):
            kind = "number"
        elif re.search(r"\b(file|cert|key|ca)\b", usage, re.I):
            kind = "file"
        else:
            kind = "text"  # a port, an address, KEYWORD=VALUE: nothing to offer
        for name in names:
            if name in DIRECTORIES:
                kind = "dir"
            elif name in SETTINGS_FILES:
                kind = "toml"
            elif name in WORDS:
                kind = WORDS[name]
        for name in names:
            if name not in kinds:
                options.append(name)
                kinds[name] = kind
    return options, kinds, subcommands


def script(program, options, kinds, subcommands):
    function = "_" + re.sub(r"\W", "_", program)
    by_kind = {}
    for name in options:
        by_kind.setdefault(kinds[name], []).append(name)
    cases = []
    for kind, names in by_kind.items():
        pattern = "|".join(names)
        if kind == "flag":
            continue
        if kind in ("number", "text"):
            action = "return"
        elif kind == "dir":
            action = 'COMPREPLY=($(compgen -d -- "$cur")); return'
        elif kind == "toml":
            action = "COMPREPLY=($(compgen -f -X '!*.toml' -- \"$cur\") $(compgen -d -- \"$cur\")); return"
        elif kind == "file":
            action = 'COMPREPLY=($(compgen -f -- "$cur")); return'
        else:
            action = f'COMPREPLY=($(compgen -W "{kind}" -- "$cur")); return'
        cases.append(f"        {pattern}) {action} ;;")
    first = (f'COMPREPLY=($(compgen -W "{" ".join(subcommands)}" -- "$cur") $(compgen -f -- "$cur"))'
             if subcommands else 'COMPREPLY=($(compgen -f -- "$cur"))')
    return f"""# bash completion of {program}, made from its --help at build time
{function}()
{{
    local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}
    case $prev in
{chr(10).join(cases)}
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "{" ".join(options)}" -- "$cur"))
    elif [[ $COMP_CWORD -eq 1 ]]; then
        {first}
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}}
complete -F {function} {program}
"""


def main(argv):
    if len(argv) < 5 or argv[3] != "--":
        sys.exit(__doc__)
    out, program, command = argv[1], argv[2], argv[4:]
    run = subprocess.run(command + ["--help"], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{program} --help failed: {run.stderr.strip()}")
    options, kinds, subcommands = parse(run.stdout)
    if not options:
        sys.exit(f"{program} --help lists no option")
    with open(out, "w", encoding="utf-8") as f:
        f.write(script(program, options, kinds, subcommands))


if __name__ == "__main__":
    main(sys.argv)
