"""Where the installed package's files are: the units, the settings file and the examples, as
the package stage passes them (defaults: the package's own locations)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))

import harness  # noqa: E402

UNIT_DIR = os.environ.get("VOLTKEEPER_UNIT_DIR", "/lib/systemd/system")
SETTINGS = os.environ.get("VOLTKEEPER_SETTINGS", "/etc/default/voltkeeper")
INSTANCE_DIR = os.environ.get("VOLTKEEPER_INSTANCE_DIR", "/etc/voltkeeper")
EXAMPLES = os.environ.get("VOLTKEEPER_EXAMPLES", "/usr/share/doc/voltkeeper/examples")
BINARY = os.environ.get("VOLTKEEPER_INSTALLED_BINARY", "/usr/bin/voltkeeper")


def unit(name):
    return os.path.join(UNIT_DIR, name)


def example(name):
    return os.path.join(EXAMPLES, name)


def instance_file(workdir, name, settings):
    """Writes the settings of instance name into workdir: the packaged example instance file
    with each of its assignments replaced by settings (None comments it out), as an
    administrator edits it. Returns the path the template unit names, and the file."""
    lines = []
    with open(example("instance.conf")) as f:
        for line in f:
            key = line.lstrip("#").partition("=")[0]
            if "=" in line and key in settings:
                value = settings[key]
                line = f"{key}={value}\n" if value is not None else f"#{key}=\n"
            lines.append(line)
    path = os.path.join(workdir, name + ".conf")
    with open(path, "w") as f:
        f.writelines(lines)
    return os.path.join(INSTANCE_DIR, name + ".conf"), path


def main():
    os.environ.setdefault("VOLTKEEPER_BINARY", BINARY)
    harness.main()
