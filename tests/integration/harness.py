"""Runs the built service against real peers: NUT through scripts/nut-sim, Prometheus, promtool,
and headless Chromium for the pages Prometheus serves.

Every process a test starts is stopped by its pid when the test ends, every wait is bounded,
ports are picked by binding port 0 on loopback, and all files live in one temporary directory
per test. Paths come from the environment that CTest sets: VOLTKEEPER_BINARY (the service),
VOLTKEEPER_SOURCE (the source tree, for scripts/ and contrib/) and VOLTKEEPER_ARTIFACTS (a folder
in the build tree for what a test keeps, such as screenshots). VOLTKEEPER_CHROMIUM names the
browser when it is not chromium on PATH; VOLTKEEPER_CONSOLE_LIBRARIES the console libraries
when they are not where Debian's Prometheus package puts them.
"""

import gzip
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

# CTest counts this exit status as a skipped test (SKIP_RETURN_CODE).
SKIP = 77

UPSC = os.environ.get("VOLTKEEPER_UPSC", "/bin/upsc")

# Debian's prometheus package ships the console libraries as examples only; the default
# --web.console.libraries (/etc/prometheus/console_libraries) holds none.
CONSOLE_LIBRARIES = os.environ.get("VOLTKEEPER_CONSOLE_LIBRARIES",
                                   "/usr/share/doc/prometheus/examples/console_libraries")


def source_path(*parts):
    return os.path.join(os.environ["VOLTKEEPER_SOURCE"], *parts)


def require(*programs):
    """Ends the test run as skipped when a peer program is not installed."""
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        sys.exit(SKIP)


def main():
    """Runs the tests named on the command line; exits SKIP when every one of them skipped."""
    for name in ("VOLTKEEPER_BINARY", "VOLTKEEPER_SOURCE"):
        if name not in os.environ:
            sys.exit(name + " is not set; run through ctest")
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIP)


def artifact_path(name):
    """A path in the build tree for a file a test keeps after it ends (a screenshot)."""
    folder = os.environ.get("VOLTKEEPER_ARTIFACTS") or tempfile.gettempdir()
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, probe, timeout, interval=0.05):
    """Calls probe() until it returns (True, value), at most timeout seconds; returns value.

    On time-out the assertion names what was awaited and the last value seen, so a failure
    shows how far the system got.
    """
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            ok, last = probe()
        except (OSError, ValueError) as e:
            ok, last = False, e
        if ok:
            return last
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}; last seen: {last!r}")
        time.sleep(interval)


def stop_process(proc, timeout=10):
    """SIGTERM, then SIGKILL after timeout; always reaps. Returns the exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


# Values chosen distinct from each other, so that a reading landing in the wrong gauge shows.
READINGS = {
    "battery.charge": "87.5",
    "battery.packs": "2",
    "battery.voltage": "13.25",
    "battery.voltage.nominal": "12",
    "input.voltage": "229.8",
    "input.voltage.nominal": "230",
    "output.voltage": "231.4",
    "output.voltage.nominal": "240",
    "ups.power.nominal": "1500",
    "ups.temperature": "31.5",
    "ups.load": "17",
    "ups.status": "OL",
}

# UPS variable -> gauge name.
GAUGES = {
    "battery.charge": "battery_charge",
    "battery.packs": "battery_pack",
    "battery.voltage": "battery_voltage",
    "battery.voltage.nominal": "battery_voltage_nominal",
    "input.voltage": "input_voltage",
    "input.voltage.nominal": "input_voltage_nominal",
    "output.voltage": "output_voltage",
    "output.voltage.nominal": "output_voltage_nominal",
    "ups.power.nominal": "ups_power_nominal",
    "ups.temperature": "ups_temp",
    "ups.load": "ups_load",
    "ups.status": "ups_status",
}

STATUS_CODES = {"CAL": 0, "TRIM": 1, "BOOST": 2, "OL": 3, "OB": 4, "OVER": 5, "LB": 6,
                "RB": 7, "BYPASS": 8, "OFF": 9, "CHRG": 10, "DISCHRG": 11}


def expected_gauges(readings):
    """The gauge values the service should export for a set of UPS readings."""
    out = {}
    for var, value in readings.items():
        if value == '""':
            continue
        out[GAUGES[var]] = float(STATUS_CODES[value] if var == "ups.status" else value)
    return out


class NutSim:
    """Simulated UPSes served by real NUT daemons, through scripts/nut-sim: one UPS named sim
    with readings, or, with fleet (UPS name -> readings), one driver per UPS behind one upsd.
    ups and dev name the first UPS; upses maps each name to its upsc argument."""

    def __init__(self, workdir, readings=None, fleet=None):
        self.dir = os.path.join(workdir, "nut")
        self.fleet = {n: dict(r) for n, r in fleet.items()} if fleet else {"sim": dict(readings)}
        self.readings = next(iter(self.fleet.values()))
        self.env = {}
        os.makedirs(self.dir, mode=0o700)
        devs = os.path.join(workdir, "initial-dev")
        os.makedirs(devs)
        for name, values in self.fleet.items():
            with open(os.path.join(devs, name + ".dev"), "w") as f:
                f.write(self._dev_text(values))
        names = [arg for name in self.fleet for arg in ("-n", name)]
        out = subprocess.run([source_path("scripts", "nut-sim"), "start", "-d", self.dir, "-f", devs, *names],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise AssertionError(f"nut-sim start failed ({out.returncode}): {out.stderr}")
        for line in out.stdout.splitlines():
            key, _, value = line.partition("=")
            self.env[key] = shlex.split(value)[0] if value else ""
        self.ups = self.env["NUT_SIM_UPS"]
        self.dev = self.env["NUT_SIM_DEV"]
        self.upses = dict(zip(self.fleet, self.env["NUT_SIM_UPSES"].split()))
        self._mtimes = {name: int(os.stat(self._dev_path(name)).st_mtime) for name in self.fleet}

    @staticmethod
    def _dev_text(readings):
        return "".join(f"{k}: {v}\n" for k, v in readings.items())

    def _dev_path(self, name):
        return os.path.join(self.dir, name + ".dev")

    def set(self, **changes):
        """Changes the readings of the first UPS; see set_for."""
        self.set_for(next(iter(self.fleet)), **changes)

    def set_for(self, name, **changes):
        """Rewrites the .dev file of UPS name with changed readings (keys with "_" for ".").
        The value '""' removes a variable. The driver re-reads the file when its mtime changes,
        so the new mtime is pushed at least one whole second past the last one."""
        readings = self.fleet[name]
        for key, value in changes.items():
            readings[key.replace("_", ".")] = value
        dev = self._dev_path(name)
        tmp = dev + ".new"
        with open(tmp, "w") as f:
            f.write(self._dev_text(readings))
        self._mtimes[name] = max(int(time.time()), self._mtimes[name] + 1)
        os.utime(tmp, (self._mtimes[name], self._mtimes[name]))
        os.rename(tmp, dev)

    def stop_upsd(self):
        subprocess.run([source_path("scripts", "nut-sim"), "stop", self.env["NUT_SIM_UPSD_PID"]],
                       check=True, timeout=30)

    def stop(self):
        subprocess.run([source_path("scripts", "nut-sim"), "stop", self.dir], timeout=30)


class Service:
    """The service binary run against a UPS name, with its standard error kept in a file
    NAME.stderr. Given a command (argv and environment, as unit_command makes them), that is
    run instead; port is then the one the command names."""

    def __init__(self, workdir, ups=None, port=None, upsc=UPSC, command=None, name="voltkeeper"):
        self.stderr_path = os.path.join(workdir, name + ".stderr")
        attempts = 1 if port or command else 3
        for attempt in range(attempts):
            self.port = port or free_port()
            argv, env = command or (
                [os.environ["VOLTKEEPER_BINARY"], "-ups", ups, "-port", str(self.port), "-upsc", upsc], None)
            self.stderr = open(self.stderr_path, "wb")
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=self.stderr)
            try:
                wait_until("the service to answer on port %d" % self.port, self._answers, 10)
                return
            except AssertionError:
                # A port picked free may have been taken meanwhile; anything else repeats.
                stop_process(self.proc)
                self.stderr.close()
                if attempt == attempts - 1:
                    raise AssertionError("service did not start; stderr: %r" % self.log())

    def _answers(self):
        if self.proc.poll() is not None:
            raise AssertionError("service ended with %d" % self.proc.returncode)
        try:
            status, _, _ = self.get("/metrics")
            return status == 200, status
        except urllib.error.URLError as e:
            return False, e

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def get(self, path, headers=None):
        """Returns (status, headers, body bytes) of one request; error statuses included."""
        req = urllib.request.Request(self.url + path, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def scrape(self, headers=None):
        """One text-format scrape of /metrics: the body, checked to have status 200."""
        status, hdrs, body = self.get("/metrics", headers)
        if status != 200:
            raise AssertionError("scrape answered %d: %r" % (status, body[:200]))
        if hdrs.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        return body.decode("utf-8")

    def gauges(self):
        """The unlabelled samples of one scrape, by name."""
        return parse_text(self.scrape())[0]

    def log(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        rc = stop_process(self.proc)
        self.stderr.close()
        # Under the sanitizer presets a report on standard error fails the test.
        log = self.log()
        if "Sanitizer" in log or "runtime error:" in log:
            raise AssertionError("sanitizer report from the service:\n" + log[-4000:])
        return rc


_SAMPLE = re.compile(r'^([A-Za-z_:][A-Za-z0-9_:]*)(\{(?:[^"}]|"(?:[^"\\]|\\.)*")*\})?[ \t]+(\S+)(?:[ \t]+-?\d+)?$')


def parse_text(body):
    """Parses a text-format body into (unlabelled sample values by name, all sample names,
    family names from TYPE lines). Raises ValueError on a line it cannot read."""
    values, names, families = {}, set(), set()
    for line in body.splitlines():
        if not line:
            continue
        if line.startswith("#"):
            parts = line.split()
            if len(parts) >= 3 and parts[1] == "TYPE":
                families.add(parts[2])
            continue
        m = _SAMPLE.match(line)
        if not m:
            raise ValueError("unreadable sample line: %r" % line)
        names.add(m.group(1))
        if m.group(2) is None:
            values[m.group(1)] = float(m.group(3))
    return values, names, families


def promtool_check_metrics(testcase, body):
    """promtool's linter has no finding on a text-format body."""
    out = subprocess.run(["promtool", "check", "metrics"], input=body.encode(),
                         capture_output=True, timeout=30)
    testcase.assertEqual((out.returncode, out.stderr.decode()), (0, ""), "promtool check metrics")


class Prometheus:
    """A Prometheus server on loopback with its own config and storage under workdir. With
    consoles, it serves contrib/consoles at /consoles/ with the console libraries."""

    def __init__(self, workdir, config_text, extra_args=(), consoles=False):
        if consoles:
            extra_args = [*extra_args, "--web.console.templates=" + source_path("contrib", "consoles"),
                          "--web.console.libraries=" + CONSOLE_LIBRARIES]
        self.port = free_port()
        config = os.path.join(workdir, "prometheus.yml")
        with open(config, "w") as f:
            f.write(config_text)
        self.log_path = os.path.join(workdir, "prometheus.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(workdir, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, *extra_args],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        wait_until("Prometheus to be ready", self._ready, 20)

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError("prometheus ended with %d: %s" % (self.proc.returncode, self.tail()))
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.port, timeout=5) as r:
                return r.status == 200, r.status
        except urllib.error.URLError as e:
            return False, e

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def api(self, path, **params):
        url = "%s/api/v1/%s" % (self.url, path)
        if params:
            url += "?" + urllib.parse.urlencode(params)
        try:
            with urllib.request.urlopen(url, timeout=10) as r:
                doc = json.load(r)
        except urllib.error.HTTPError as e:
            # A bad query is answered 400 or 422 with the error in the body.
            raise AssertionError("Prometheus API %s %r: %d %s" % (path, params, e.code, e.read()[:500]))
        if doc.get("status") != "success":
            raise AssertionError("Prometheus API %s: %r" % (path, doc))
        return doc["data"]

    def query(self, expr):
        """The result list of an instant query."""
        return self.api("query", query=expr)["result"]

    def get(self, path):
        """Returns (status, body text) of a page, error statuses included."""
        try:
            with urllib.request.urlopen(self.url + path, timeout=30) as r:
                return r.status, r.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8", "replace")

    def tail(self):
        with open(self.log_path, "rb") as f:
            return f.read()[-2000:].decode("utf-8", "replace")

    def stop(self):
        rc = stop_process(self.proc)
        self.log.close()
        return rc


# The search path systemd gives a service's processes.
SYSTEMD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def _unit_words(text):
    """Splits a unit-file value into words as systemd does: at whitespace, with double or
    single quotes and backslash escapes."""
    lexer = shlex.shlex(text, posix=True)
    lexer.whitespace_split = True
    lexer.commenters = ""
    return list(lexer)


def read_environment_file(path):
    """The assignments of an EnvironmentFile: KEY=VALUE lines, # and ; comments, quotes
    around a value removed."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            key, sep, value = line.partition("=")
            if not sep:
                raise ValueError(f"{path}: not an assignment: {line!r}")
            words = _unit_words(value)
            env[key.strip()] = " ".join(words)
    return env


def unit_command(unit_path, instance=None, files=None):
    """The argv and environment with which systemd would start the [Service] of a unit file:
    Environment= and EnvironmentFile= in order (a leading "-" makes a missing file no
    error), the %i and %% specifiers for an instance of a template, and ExecStart= with
    ${NAME} replaced as one word and $NAME split into words. files maps paths named in the
    unit to the files read in their place, so that a test keeps its settings out of /etc.
    Sandboxing and the other directives are not emulated."""
    files = files or {}

    def specifiers(text):
        if "%" not in text.replace("%%", "") or instance is not None:
            return re.sub(r"%([%i])", lambda m: "%" if m.group(1) == "%" else instance, text)
        raise AssertionError(f"{unit_path} needs an instance name for {text!r}")

    env = {"PATH": SYSTEMD_PATH}
    exec_start = None
    section = None
    with open(unit_path) as f:
        for raw in f:
            line = raw.strip()
            if line.startswith("["):
                section = line
                continue
            if section != "[Service]" or not line or line[0] in "#;":
                continue
            key, _, value = line.partition("=")
            value = specifiers(value)
            if key == "Environment":
                for word in _unit_words(value):
                    name, _, val = word.partition("=")
                    env[name] = val
            elif key == "EnvironmentFile":
                optional = value.startswith("-")
                path = value.lstrip("-")
                path = files.get(path, path)
                if os.path.exists(path):
                    env.update(read_environment_file(path))
                elif not optional:
                    raise AssertionError(f"{unit_path}: EnvironmentFile {path} is missing")
            elif key == "ExecStart":
                exec_start = value
    if exec_start is None:
        raise AssertionError(f"{unit_path} has no ExecStart=")
    argv = []
    for word in _unit_words(exec_start.lstrip("-@:+!")):
        braced = re.fullmatch(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", word)
        bare = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if braced:
            argv.append(env.get(braced.group(1), ""))
        elif bare:
            argv.extend(env.get(bare.group(1), "").split())
        else:
            argv.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), word))
    return argv, env


def free_ports(count):
    """count distinct ports that nobody listened on when asked."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


class _Server:
    """A server program on a loopback port with its output in workdir/NAME.log, ready when
    GET path answers 200."""

    def __init__(self, workdir, name, argv_for_port, ready_path):
        self.port = free_port()
        self.name = name
        self.log_path = os.path.join(workdir, name + ".log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(argv_for_port(self.port), stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self._ready_path = ready_path
        wait_until(name + " to be ready", self._ready, 20)

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError("%s ended with %d: %s" % (self.name, self.proc.returncode, self.tail()))
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, self._ready_path), timeout=5) as r:
                return r.status == 200, r.status
        except urllib.error.URLError as e:
            return False, e

    def api(self, path, **params):
        url = "http://127.0.0.1:%d/api/v1/%s" % (self.port, path)
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as r:
            doc = json.load(r)
        if doc.get("status") != "success":
            raise AssertionError("%s API %s: %r" % (self.name, path, doc))
        return doc["data"]

    def tail(self):
        with open(self.log_path, "rb") as f:
            return f.read()[-2000:].decode("utf-8", "replace")

    def stop(self):
        rc = stop_process(self.proc)
        self.log.close()
        return rc


class VictoriaMetrics(_Server):
    """A single-node victoria-metrics server on loopback, storing under workdir. Samples are
    visible to queries 1 s after they arrive (30 s by default)."""

    def __init__(self, workdir):
        super().__init__(workdir, "victoria-metrics", lambda port: [
            "victoria-metrics", "-storageDataPath=" + os.path.join(workdir, "vm-data"),
            "-httpListenAddr=127.0.0.1:%d" % port, "-search.latencyOffset=1s", "-retentionPeriod=1d"],
            "/health")

    @property
    def write_url(self):
        return "http://127.0.0.1:%d/api/v1/write" % self.port


class VmAgent(_Server):
    """vmagent scraping the targets of a Prometheus-style config and remote-writing to url."""

    def __init__(self, workdir, config_text, url):
        config = os.path.join(workdir, "vmagent.yml")
        with open(config, "w") as f:
            f.write(config_text)
        super().__init__(workdir, "vmagent", lambda port: [
            "vmagent", "-promscrape.config=" + config, "-remoteWrite.url=" + url,
            "-remoteWrite.tmpDataPath=" + os.path.join(workdir, "vmagent-data"),
            "-httpListenAddr=127.0.0.1:%d" % port], "/health")

def find_chromium():
    """The browser: VOLTKEEPER_CHROMIUM (a path or a name), else chromium on PATH; None when
    there is none."""
    named = os.environ.get("VOLTKEEPER_CHROMIUM")
    for name in [named] if named else ["chromium", "chromium-browser"]:
        found = shutil.which(name)
        if found:
            return found
    return None


class Chromium:
    """Headless Chromium loading one page per call, each with a fresh profile under workdir.
    The browser stays off the network (no background requests, updates or sync); it runs
    without its sandbox only as root, where it refuses to start otherwise."""

    def __init__(self, binary, workdir, window=(1200, 1100)):
        self.binary = binary
        self.workdir = workdir
        self.window = window
        self.runs = 0

    def _run(self, url, action, budget_ms):
        self.runs += 1
        profile = os.path.join(self.workdir, "chromium-%d" % self.runs)
        args = [self.binary, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--window-size=%d,%d" % self.window,
                # Virtual time runs the page's scripts and requests for this long, then the
                # action happens; a page that settles sooner is not waited for.
                "--virtual-time-budget=%d" % budget_ms, *action, url]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        out = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=90)
        shutil.rmtree(profile, ignore_errors=True)
        if out.returncode != 0:
            raise AssertionError("chromium ended with %d: %s" % (out.returncode, out.stderr[-2000:]))
        return out.stdout.decode("utf-8", "replace")

    def dump_dom(self, url, budget_ms=10000):
        """The page's DOM as HTML after its scripts ran."""
        return self._run(url, ["--dump-dom"], budget_ms)

    def screenshot(self, url, path, budget_ms=10000):
        self._run(url, ["--screenshot=" + path], budget_ms)
        if not os.path.isfile(path) or os.path.getsize(path) == 0:
            raise AssertionError("chromium wrote no screenshot to " + path)


class StackTest(unittest.TestCase):
    """Gives each test a temporary directory, stops what the test started (last first), shows
    the peers' logs when the test failed, and removes the directory."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="voltkeeper-it.")
        self.t0 = time.monotonic()
        # Clean-ups run last-registered first: these two run after every stop.
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.addCleanup(self._show_logs)

    def _show_logs(self):
        if not self._failed():
            return
        for name in sorted(os.listdir(self.tmp)) + ["nut/upsd.log", "nut/driver.log"]:
            path = os.path.join(self.tmp, name)
            if name.endswith((".log", ".stderr")) and os.path.isfile(path):
                with open(path, "rb") as f:
                    print("---- %s\n%s" % (name, f.read()[-4000:].decode("utf-8", "replace")))

    def _failed(self):
        outcome = getattr(self, "_outcome", None)
        errors = getattr(outcome, "errors", None)
        if errors is not None:  # Python before 3.11
            return any(exc is not None for _, exc in errors)
        result = getattr(outcome, "result", None)
        if result is None:
            return True
        return any(t is self for t, _ in result.failures + result.errors)

    def started(self, thing):
        self.addCleanup(thing.stop)
        return thing

    def mark(self, what):
        print("  %6.2f s  %s" % (time.monotonic() - self.t0, what), flush=True)
