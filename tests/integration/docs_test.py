"""The docs against what they describe: the man page's options and defaults, and the README's
options table, against `voltkeeper -h`; every scripts/... or bench/... command that the README
or the man page shows against the tree: the program must exist and be executable, and each
option given to it must be one that the program itself parses (a shell script's getopts strings
and case patterns, a Python script's add_argument calls), and a subcommand one that it
dispatches on.

    VOLTKEEPER_BINARY=build/release/voltkeeper VOLTKEEPER_SOURCE=. \\
      python3 tests/integration/docs_test.py
"""

import os
import re
import shlex
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

MAN_PAGE = "doc/voltkeeper.8"
README = "README.md"
# What a command may run: the helper scripts and the benchmark drivers.
PROGRAM = re.compile(r"(?<![\w./-])((?:scripts|bench)/[\w.-]+(?:/[\w.-]+)*)")
# What ends one simple command inside a shown command line.
COMMAND_END = re.compile(r"\$\(|[()|;&<>`]")


def usage_options(text):
    """{option: default or None} from the flag usage text that `voltkeeper -h` prints:
    "  -port int" lines, each followed by a description line that may end in "(default X)"."""
    options = {}
    name = None
    for line in text.splitlines():
        m = re.match(r"^  -(\S+)", line)
        if m:
            name = m.group(1)
            options[name] = None
            continue
        m = re.search(r'\(default (?:"(.*)"|(\S+))\)\s*$', line)
        if m and name is not None:
            options[name] = m.group(1) if m.group(1) is not None else m.group(2)
    return options


def roff_text(line):
    """The words of one roff source line as printed, without fonts, quoting or macro names."""
    line = re.sub(r"\\f[BIRP]|\\f\(..", "", line)
    line = line.replace("\\-", "-").replace("\\e", "\\").replace("\\(aq", "'")
    line = re.sub(r"\\\(..|\\&|\\ ", lambda m: " " if m.group(0) == "\\ " else "", line)
    m = re.match(r"^\.(?:B|I|BI|BR|IB|IR|RB|RI)\s+(.*)$", line)
    if m:
        # Alternating fonts join their arguments without spaces; quotes group words.
        try:
            line = "".join(shlex.split(m.group(1)))
        except ValueError:
            line = m.group(1)
    elif line.startswith("."):
        return ""
    return line


def man_sections(text):
    """{section name: [(line number, roff source line)]} of a man page."""
    sections, current = {}, None
    for number, line in enumerate(text.splitlines(), 1):
        m = re.match(r'^\.SH\s+"?([^"]*)"?\s*$', line)
        if m:
            current = sections.setdefault(m.group(1), [])
        elif current is not None:
            current.append((number, line))
    return sections


def man_options(text):
    """({option: default or None}, {option}): the options of the OPTIONS section, where each
    .TP entry names its options on its first line and says "Default: X." when it has one, and
    those of the SYNOPSIS."""
    sections = man_sections(text)
    entries = []
    for _, line in sections.get("OPTIONS", []):
        if line.startswith(".TP"):
            entries.append(None)
        elif entries and entries[-1] is None:
            entries[-1] = (re.findall(r"(?:^|[ ,])-(\w[\w-]*)", roff_text(line)), [])
        elif entries:
            entries[-1][1].append(roff_text(line))
    defaults = {}
    for names, words in filter(None, entries):
        m = re.search(r"Default:\s*(\S+?)\.?(?:\s|$)", " ".join(words))
        for name in names:
            defaults[name] = m.group(1) if m else None
    synopsis = set()
    for _, line in sections.get("SYNOPSIS", []):
        synopsis.update(re.findall(r"(?:^|\[)-(\w[\w-]*)", roff_text(line)))
    return defaults, synopsis


def readme_options(text):
    """{option: default} from the README's table of command-line options (| `-ups` | `none` |)."""
    return {m.group(1): m.group(2) for m in
            re.finditer(r"^\| `-(\w[\w-]*)` \| `([^`]*)` \|", text, re.M)}


def option_drift(usage, defaults, synopsis, readme):
    """The differences between the usage text's options and the docs', one sentence each."""
    found = []
    documented = {o: d for o, d in defaults.items() if o not in ("h", "help")}
    for option, default in sorted(usage.items()):
        if option not in documented:
            found.append(f"{MAN_PAGE}: OPTIONS has no -{option}, which `voltkeeper -h` lists")
        elif documented[option] != default:
            found.append(f"{MAN_PAGE}: -{option} says Default: {documented[option]}, "
                         f"`voltkeeper -h` says {default}")
        if option not in synopsis:
            found.append(f"{MAN_PAGE}: SYNOPSIS has no -{option}, which `voltkeeper -h` lists")
        if option not in readme:
            found.append(f"{README}: the options table has no -{option}, which "
                         "`voltkeeper -h` lists")
        elif readme[option] != default:
            found.append(f"{README}: the options table gives -{option} the default "
                         f"{readme[option]}, `voltkeeper -h` says {default}")
    for option in sorted(set(documented) - set(usage)):
        found.append(f"{MAN_PAGE}: OPTIONS documents -{option}, which `voltkeeper -h` does "
                     "not list")
    for option in sorted(synopsis - set(usage)):
        found.append(f"{MAN_PAGE}: SYNOPSIS shows -{option}, which `voltkeeper -h` does not list")
    for option in sorted(set(readme) - set(usage)):
        found.append(f"{README}: the options table has -{option}, which `voltkeeper -h` does "
                     "not list")
    return found


def readme_commands(text):
    """(line number, command text) of every piece of the README that may run a command: each
    line of an indented code block (joined with its continuation lines, without its comment),
    each `code span`, and each program named in prose outside both."""
    lines = text.splitlines()
    code = [False] * len(lines)
    for i, line in enumerate(lines):
        after_blank = i == 0 or not lines[i - 1].strip()
        code[i] = line.startswith("    ") and (after_blank or code[i - 1])
    pieces = []
    for i, line in enumerate(lines):
        if not code[i] or (i > 0 and code[i - 1] and lines[i - 1].endswith("\\")):
            continue
        command, j = line, i
        while command.endswith("\\") and j + 1 < len(lines) and code[j + 1]:
            j += 1
            command = command[:-1] + " " + lines[j].strip()
        pieces.append((i + 1, re.sub(r"\s#\s.*$", "", command).strip()))
    prose = "\n".join("" if code[i] else line for i, line in enumerate(lines))
    spans = list(re.finditer(r"`([^`]+)`", prose))
    for m in spans:
        pieces.append((prose.count("\n", 0, m.start()) + 1, m.group(1).replace("\n", " ")))
    # The spans blanked out, newlines kept, so that offsets still give line numbers.
    bare = re.sub(r"`[^`]+`", lambda m: re.sub(r"[^\n]", " ", m.group(0)), prose)
    for m in PROGRAM.finditer(bare):
        pieces.append((bare.count("\n", 0, m.start()) + 1, m.group(1)))
    return pieces


def man_commands(text):
    """(line number, command text) of every line of the man page as printed."""
    return [(number, roff_text(line)) for number, line in enumerate(text.splitlines(), 1)]


def program_interface(path):
    """(options, subcommands) that the program at path parses: for a shell script every
    letter of its getopts strings and every option of a case pattern, and the words of its
    top-level `case $1` dispatch; for a Python script the options of its add_argument calls
    (and argparse's -h, --help)."""
    with open(path, errors="replace") as f:
        source = f.read()
    options, subcommands = set(), set()
    if source.startswith("#!") and "python" in source.split("\n", 1)[0]:
        for call in re.finditer(r"add_argument\(((?:\s*[\"']-[^\"']+[\"']\s*,?)+)", source):
            options.update(re.findall(r"[\"'](-[^\"']+)[\"']", call.group(1)))
        if options:
            options.update(("-h", "--help"))
        return options, subcommands
    for letters in re.findall(r"\bgetopts\s+[\"']?:?([A-Za-z:]+)[\"']?", source):
        options.update("-" + letter for letter in letters if letter != ":")
    for m in re.finditer(r"^\s*((?:-{1,2}[\w-]+(?:=\*)?\s*\|\s*)*-{1,2}[\w-]+(?:=\*)?)\s*\)",
                         source, re.M):
        options.update(o.strip().removesuffix("=*") for o in m.group(1).split("|"))
    dispatch = re.search(r"^case \"?\$\{?1(?::-)?\}?\"? in\n(.*?)^esac", source, re.M | re.S)
    if dispatch:
        for m in re.finditer(r"^\s+([\w-]+(?:\s*\|\s*[\w-]+)*)\)", dispatch.group(1), re.M):
            subcommands.update(w.strip() for w in m.group(1).split("|"))
    return options, subcommands


def command_drift(source_dir, name, pieces):
    """One sentence per shown command that names a missing program, an option the program
    does not parse, or a subcommand it does not dispatch on."""
    found, interfaces = [], {}
    for number, piece in pieces:
        for m in PROGRAM.finditer(piece):
            program = m.group(1).rstrip(".")
            where = f"{name}:{number}"
            path = os.path.join(source_dir, program)
            if not os.path.exists(path):
                found.append(f"{where}: {program} does not exist (in `{piece.strip()}`)")
                continue
            if os.path.isdir(path) or not os.access(path, os.X_OK):
                # A folder or a file named in passing (bench/RESULTS.md): nothing runs.
                continue
            if program not in interfaces:
                interfaces[program] = program_interface(path)
            options, subcommands = interfaces[program]
            rest = COMMAND_END.split(piece[m.end():], 1)[0]
            try:
                words = shlex.split(rest)
            except ValueError:
                words = rest.split()
            words = [w.strip("[]") for w in words]
            if subcommands and words and words[0] not in subcommands \
                    and re.fullmatch(r"[a-z][\w-]*", words[0]):
                found.append(f"{where}: `{program} {words[0]}`: {program} has no subcommand "
                             f"{words[0]} (it takes {', '.join(sorted(subcommands))})")
            for word in words:
                if word == "--":
                    break
                if not re.fullmatch(r"--?[A-Za-z][\w-]*(=.*)?", word):
                    continue
                option = word.split("=", 1)[0]
                wanted = [option] if option.startswith("--") else \
                    ["-" + letter for letter in option[1:]]
                for one in wanted:
                    if one not in options:
                        takes = ", ".join(sorted(options)) or "no options"
                        found.append(f"{where}: `{program}{rest.rstrip()}`: {program} has no "
                                     f"option {one} (it takes {takes})")
    return found


class DocsTest(unittest.TestCase):
    def read(self, name):
        with open(harness.source_path(name), encoding="utf-8") as f:
            return f.read()

    def test_options_and_defaults_match_the_usage_text(self):
        out = subprocess.run([os.environ["VOLTKEEPER_BINARY"], "-h"], capture_output=True,
                             text=True, timeout=10)
        self.assertEqual(out.returncode, 2, out.stderr)
        usage = usage_options(out.stderr)
        self.assertTrue(usage, f"no option found in the usage text:\n{out.stderr}")
        defaults, synopsis = man_options(self.read(MAN_PAGE))
        readme = readme_options(self.read(README))
        drift = option_drift(usage, defaults, synopsis, readme)
        self.assertEqual(drift, [], "the docs and `voltkeeper -h` differ:\n" + "\n".join(drift))
        print(f"{len(usage)} options, each with its default, in {MAN_PAGE}'s OPTIONS and "
              f"SYNOPSIS and {README}'s table: {usage}")

    def test_shown_commands_name_programs_and_options_that_exist(self):
        source = os.environ["VOLTKEEPER_SOURCE"]
        readme = readme_commands(self.read(README))
        man = man_commands(self.read(MAN_PAGE))
        shown = [p for _, p in readme + man if PROGRAM.search(p)]
        self.assertGreater(len(shown), 10, "hardly any scripts/ command found in the docs")
        drift = command_drift(source, README, readme) + command_drift(source, MAN_PAGE, man)
        self.assertEqual(drift, [], "commands in the docs that the tree does not have:\n"
                         + "\n".join(drift))
        print(f"{len(shown)} pieces naming scripts/ or bench/ programs, each program and "
              "option there")

    def test_drift_is_found(self):
        # Docs that drifted, one way each, against the real usage text's shape.
        usage = usage_options('Usage of voltkeeper:\n  -port int\n    \tport number '
                              '(default 8100)\n  -ups string\n    \tups name (default "none")\n')
        self.assertEqual(usage, {"port": "8100", "ups": "none"})
        man = ('.SH SYNOPSIS\n.B voltkeeper\n.RB [ \\-ups\n.IR name ]\n.RB [ \\-port\n'
               '.SH OPTIONS\n.TP\n.BI \\-ups " name"\nThe UPS.\nDefault:\n.BR none .\n'
               '.TP\n.BI \\-port " number"\nThe port.\nDefault: 8101.\n'
               '.TP\n.BI \\-upsc " program"\nThe program.\n.TP\n.BR \\-h ", " \\-help\nHelp.\n')
        defaults, synopsis = man_options(man)
        self.assertEqual(defaults, {"ups": "none", "port": "8101", "upsc": None, "h": None,
                                    "help": None})
        self.assertEqual(synopsis, {"ups", "port"})
        self.assertEqual(option_drift(usage, defaults, synopsis, {"ups": "ups@localhost"}), [
            f"{MAN_PAGE}: -port says Default: 8101, `voltkeeper -h` says 8100",
            f"{README}: the options table has no -port, which `voltkeeper -h` lists",
            f"{README}: the options table gives -ups the default ups@localhost, "
            "`voltkeeper -h` says none",
            f"{MAN_PAGE}: OPTIONS documents -upsc, which `voltkeeper -h` does not list",
        ])
        source = os.environ["VOLTKEEPER_SOURCE"]
        readme = ("Build:\n\n    scripts/package -o DIR -q   # a comment -z\n\n"
                  "Then `scripts/fuzz -t 60 -x` and `scripts/nut-sim strat -d DIR`, "
                  "or `scripts/nosuch`;\n`bench/load/run --from-jsn FILE | sort`.\n")
        drift = command_drift(source, README, readme_commands(readme))
        self.assertEqual([re.sub(r" \(it takes .*\)$", "", d) for d in drift], [
            f"{README}:3: `scripts/package -o DIR -q`: scripts/package has no option -q",
            f"{README}:5: `scripts/fuzz -t 60 -x`: scripts/fuzz has no option -x",
            f"{README}:5: `scripts/nut-sim strat`: scripts/nut-sim has no subcommand strat",
            f"{README}:5: scripts/nosuch does not exist (in `scripts/nosuch`)",
            f"{README}:6: `bench/load/run --from-jsn FILE`: bench/load/run has no option "
            "--from-jsn",
        ])


if __name__ == "__main__":
    harness.main()
