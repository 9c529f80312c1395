"""Runs the built service against real peers: NUT through scripts/nut-sim, Prometheus, promtool,
and headless Chromium for the pages Prometheus serves.

Every process a test starts is stopped by its pid when the test ends, every wait is bounded,
ports are free ones from VOLTKEEPER_TEST_PORTS=LOW-HIGH, or kernel-assigned when it is unset
(see free_ports), and all files live in one temporary directory per test. Paths come from the
environment that CTest sets: VOLTKEEPER_BINARY (the service), VOLTKEEPER_SOURCE (the source
tree, for scripts/ and contrib/) and VOLTKEEPER_ARTIFACTS (a folder in the build tree for what
a test keeps, such as screenshots). VOLTKEEPER_CHROMIUM names the
browser when it is not chromium on PATH; VOLTKEEPER_CONSOLE_LIBRARIES the console libraries
when they are not where Debian's Prometheus package puts them.
"""

import fcntl
import glob
import gzip
import json
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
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


def test_port_range():
    """The ports named by VOLTKEEPER_TEST_PORTS=LOW-HIGH as a range, or None when it is unset
    or empty (the kernel then picks). Any other value is an error."""
    text = os.environ.get("VOLTKEEPER_TEST_PORTS", "")
    if not text:
        return None
    m = re.fullmatch(r"(\d{1,5})-(\d{1,5})", text)
    low, high = (int(m.group(1)), int(m.group(2))) if m else (0, 0)
    if not 1 <= low <= high <= 65535:
        raise ValueError("VOLTKEEPER_TEST_PORTS=%s: not LOW-HIGH with 1 <= LOW <= HIGH <= 65535" % text)
    return range(low, high + 1)


# A port picked from the range is marked in this folder (a file named after it, its mtime the
# time of the pick) so that no other test picks it for this long, however long its server
# takes to bind it or stays away between restarts. tests/ports.h keeps the same marks.
PORT_MARKS = os.path.join(tempfile.gettempdir(), "voltkeeper-test-ports")
PORT_MARK_SECONDS = 600


def free_ports(count, avoid=()):
    """count distinct TCP ports that nothing held on any address when asked, none of avoid:
    from VOLTKEEPER_TEST_PORTS, ports no test has picked in the last PORT_MARK_SECONDS first
    (tried from a random point), then the longest picked ones; kernel-assigned when it is
    unset. Another process may still take a port before its server binds it."""
    ports = test_port_range()
    socks = []
    try:
        if ports is None:
            # Each socket holds its port, so the kernel hands out each one once: bounded by
            # count plus the ports to avoid.
            while len(socks) < count:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                socks.append(s)
                s.bind(("", 0))
                if s.getsockname()[1] in avoid:
                    socks.pop().close()
            return [s.getsockname()[1] for s in socks]
        os.makedirs(PORT_MARKS, exist_ok=True)
        with open(os.path.join(PORT_MARKS, "lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            now = time.time()

            def picked_at(port):
                try:
                    at = os.stat(os.path.join(PORT_MARKS, str(port))).st_mtime
                except OSError:
                    return 0
                return at if now - at < PORT_MARK_SECONDS else 0

            start = random.randrange(len(ports))
            order = sorted((ports[(start + i) % len(ports)] for i in range(len(ports))), key=picked_at)
            for port in order:
                if port in avoid:
                    continue
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                try:
                    s.bind(("", port))
                except OSError:
                    s.close()
                    continue
                socks.append(s)
                if len(socks) == count:
                    found = [s.getsockname()[1] for s in socks]
                    for port in found:
                        with open(os.path.join(PORT_MARKS, str(port)), "w"):
                            pass
                    return found
        raise AssertionError("VOLTKEEPER_TEST_PORTS=%s: fewer than %d ports free"
                             % (os.environ["VOLTKEEPER_TEST_PORTS"], count))
    finally:
        for s in socks:
            s.close()


def free_port(avoid=()):
    return free_ports(1, avoid)[0]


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
    Instead of readings, one UPS may start from a scenario file's first block (for replay to
    play the rest) or run a sequence file, which its driver loops through by itself. ups
    names the first UPS; upses maps each name to its upsc argument."""

    def __init__(self, workdir, readings=None, fleet=None, scenario=None, sequence=None):
        self.dir = os.path.join(workdir, "nut")
        os.makedirs(self.dir, mode=0o700)
        self.env = {}
        self.replays = []
        args = [source_path("scripts", "nut-sim"), "start", "-d", self.dir]
        if scenario or sequence:
            self.fleet = {"sim": read_first_block(scenario or sequence)}
            args += ["-s", scenario] if scenario else ["-f", sequence]
        else:
            self.fleet = {n: dict(r) for n, r in fleet.items()} if fleet else {"sim": dict(readings)}
            devs = os.path.join(workdir, "initial-dev")
            os.makedirs(devs)
            for name, values in self.fleet.items():
                with open(os.path.join(devs, name + ".dev"), "w") as f:
                    f.write("".join(f"{k}: {v}\n" for k, v in values.items()))
            args += ["-f", devs, *(arg for name in self.fleet for arg in ("-n", name))]
        out = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise AssertionError(f"nut-sim start failed ({out.returncode}): {out.stderr}")
        for line in out.stdout.splitlines():
            key, _, value = line.partition("=")
            self.env[key] = shlex.split(value)[0] if value else ""
        self.ups = self.env["NUT_SIM_UPS"]
        self.upses = dict(zip(self.fleet, self.env["NUT_SIM_UPSES"].split()))

    def _nut_sim(self, *args, timeout=30):
        out = subprocess.run([source_path("scripts", "nut-sim"), *args], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=timeout)
        if out.returncode != 0:
            raise AssertionError(f"nut-sim {' '.join(args)} failed ({out.returncode}): {out.stderr}")
        return out.stdout

    def set(self, **changes):
        """Changes the readings of the first UPS; see set_for."""
        self.set_for(next(iter(self.fleet)), **changes)

    def set_for(self, name, **changes):
        """Changes the readings of UPS name (keys with "_" for "."); the value '""' removes a
        variable. The driver shows them within a second."""
        changes = {k.replace("_", "."): v for k, v in changes.items()}
        self._nut_sim("set", "-n", name, self.dir, *(f"{k}={v}" for k, v in changes.items()))

    def replay(self, scenario):
        """Starts playing a scenario file as timed edits of the first UPS's readings; returns
        the running Replay."""
        replay = Replay(self.dir, scenario)
        self.replays.append(replay)
        return replay

    def stop_driver(self):
        self._nut_sim("driver", "stop", self.dir)

    def start_driver(self):
        self._nut_sim("driver", "start", self.dir)

    def stop_upsd(self):
        self._nut_sim("stop", self.env["NUT_SIM_UPSD_PID"])

    def stop(self):
        for replay in self.replays:
            replay.stop()
        subprocess.run([source_path("scripts", "nut-sim"), "stop", self.dir], timeout=30)


class Replay:
    """`nut-sim replay DIR SCENARIO` running in the background. steps holds one Step per block
    written so far, with the monotonic time this process read its line."""

    _LINE = re.compile(r"^step (\d+) at [\d.]+ s: (.*)$")

    class Step:
        def __init__(self, number, at, readings):
            self.number, self.at, self.readings = number, at, readings

        def __repr__(self):
            return "step %d %r" % (self.number, self.readings)

    def __init__(self, nut_dir, scenario):
        self.steps = []
        self.done = threading.Event()
        self.proc = subprocess.Popen([source_path("scripts", "nut-sim"), "replay", nut_dir, scenario],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            m = self._LINE.match(line.rstrip("\n"))
            if m:
                readings = dict(part.split(": ", 1) for part in m.group(2).split(" | "))
                self.steps.append(self.Step(int(m.group(1)), time.monotonic(), readings))
            elif line.startswith("done"):
                self.done.set()

    def wait(self, timeout):
        """Waits until the whole scenario has played; returns the steps."""
        if not self.done.wait(timeout):
            raise AssertionError("the scenario did not end within %d s; steps so far: %r" % (timeout, self.steps))
        self.proc.wait(10)
        self._reader.join(10)
        self.proc.stdout.close()
        if self.proc.returncode != 0:
            raise AssertionError("nut-sim replay ended with %d" % self.proc.returncode)
        return list(self.steps)

    def stop(self):
        stop_process(self.proc)
        self._reader.join(10)
        self.proc.stdout.close()


def read_first_block(scenario):
    """The readings before a scenario file's first TIMER."""
    readings = {}
    with open(scenario) as f:
        for line in f:
            line = line.strip()
            if line.startswith("TIMER"):
                break
            if line and not line.startswith("#"):
                key, _, value = line.partition(": ")
                readings[key] = value
    return readings


def http_get(url, path, headers=None):
    """Returns (status, headers, body bytes) of one request; error statuses included."""
    req = urllib.request.Request(url + path, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def service_command(ups, port, upsc=UPSC):
    return [os.environ["VOLTKEEPER_BINARY"], "-ups", ups, "-port", str(port), "-upsc", upsc]


# The setting that turns on the readings beyond the twelve: the flags, the optional gauges and
# ups_info.
EXTRA_READINGS = "VOLTKEEPER_EXTRA_READINGS"


def service_environment(extra_readings):
    """The environment of a service: this process's, with the extra readings turned on when
    asked and unset otherwise (whatever the test's own environment says)."""
    env = {k: v for k, v in os.environ.items() if k != EXTRA_READINGS}
    if extra_readings:
        env[EXTRA_READINGS] = "1"
    return env


def check_no_sanitizer_report(log):
    """Under the sanitizer presets a report on the service's standard error fails the test."""
    if "Sanitizer" in log or "runtime error:" in log:
        raise AssertionError("sanitizer report from the service:\n" + log[-4000:])


class Service:
    """The service binary run against a UPS name, with its standard error kept in a file
    NAME.stderr. Given a command (argv and environment, as unit_command makes them), that is
    run instead; port is then the one the command names. extra_readings starts it with
    VOLTKEEPER_EXTRA_READINGS=1."""

    def __init__(self, workdir, ups=None, port=None, upsc=UPSC, command=None, name="voltkeeper",
                 extra_readings=False):
        self.stderr_path = os.path.join(workdir, name + ".stderr")
        attempts = 1 if port or command else 3
        for attempt in range(attempts):
            self.port = port or free_port()
            argv, env = command or (service_command(ups, self.port, upsc), service_environment(extra_readings))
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
        return http_get(self.url, path, headers)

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
        check_no_sanitizer_report(self.log())
        return rc


def child_pids(pid):
    """The pids of a process's children now, read from its threads' children lists (or, on a
    kernel without them, from every process's parent pid)."""
    tasks = glob.glob("/proc/%d/task/*/children" % pid)
    if tasks:
        out = set()
        for path in tasks:
            try:
                with open(path) as f:
                    out.update(int(p) for p in f.read().split())
            except OSError:
                pass
        return out
    out = set()
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            out.add(int(stat.split("/")[2]))
    return out


def new_children(pid, count, timeout):
    """Waits for count children of pid that were not there when called (the poller's upsc
    runs, for the service); returns the monotonic time each was first seen, within about 2 ms."""
    known = child_pids(pid)
    seen = []
    deadline = time.monotonic() + timeout
    while len(seen) < count:
        if time.monotonic() > deadline:
            raise AssertionError("saw %d of %d new children of %d within %d s" % (len(seen), count, pid, timeout))
        now = child_pids(pid)
        fresh = now - known
        if fresh:
            seen.extend([time.monotonic()] * len(fresh))
        known = now
        time.sleep(0.002)
    return seen[:count]


def unit_restart_seconds():
    """RestartSec= of contrib/voltkeeper.service, in seconds."""
    with open(source_path("contrib", "voltkeeper.service")) as f:
        for line in f:
            m = re.match(r"^RestartSec=(\d+)s?\s*$", line)
            if m:
                return int(m.group(1))
    raise AssertionError("contrib/voltkeeper.service sets no RestartSec= in seconds")


class Supervised:
    """The service run as contrib/voltkeeper.service has systemd run it: Restart=always, so it
    is started again RestartSec= after every exit, until stop(). starts and exits record the
    monotonic time of each start and (time, exit status) of each exit. Standard error of every
    run goes to one file, NAME.stderr. extra_readings runs it with VOLTKEEPER_EXTRA_READINGS=1."""

    def __init__(self, workdir, ups, port, upsc=UPSC, name="voltkeeper", extra_readings=False):
        self.port = port
        self.command = service_command(ups, port, upsc)
        self.env = service_environment(extra_readings)
        self.restart_seconds = unit_restart_seconds()
        self.stderr_path = os.path.join(workdir, name + ".stderr")
        self.stderr = open(self.stderr_path, "ab")
        self.starts, self.exits = [], []
        self.proc = None
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            with self._lock:
                if self._stopping.is_set():
                    return
                self.proc = subprocess.Popen(self.command, env=self.env, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=self.stderr)
                self.starts.append(time.monotonic())
            status = self.proc.wait()
            self.exits.append((time.monotonic(), status))
            self._stopping.wait(self.restart_seconds)

    def running(self):
        """True while a run of the service is alive."""
        with self._lock:
            return self.proc is not None and self.proc.poll() is None

    # The same port and standard error file as a Service.
    url = Service.url
    log = Service.log
    get = Service.get
    scrape = Service.scrape
    gauges = Service.gauges

    def stop(self):
        self._stopping.set()
        with self._lock:
            proc = self.proc
        if proc is not None:
            stop_process(proc)
        self._thread.join(30)
        self.stderr.close()
        check_no_sanitizer_report(self.log())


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


def prometheus_config(target, rule_files=None, labels=None):
    """A Prometheus configuration that scrapes target (one host:port, or a list of them) as job
    voltkeeper, scraping and evaluating every second, with the given rule files (default: every
    contrib/*.rules.yml) and the targets labelled with labels (a dict, as
    voltkeeper-targets.yml labels a UPS)."""
    targets = ", ".join("'%s'" % t for t in ([target] if isinstance(target, str) else target))
    if rule_files is None:
        rule_files = sorted(glob.glob(source_path("contrib", "*.rules.yml")))
    rules = "rule_files:\n" + "".join("  - %s\n" % f for f in rule_files) if rule_files else ""
    return f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
{rules}scrape_configs:
  - job_name: voltkeeper
    static_configs:
      - targets: [{targets}]
        labels: {json.dumps(labels or {})}
"""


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
            raise AssertionError("%s API %s %r: %d %s" % (self.name, path, params, e.code, e.read()[:500]))
        if doc.get("status") != "success":
            raise AssertionError("%s API %s: %r" % (self.name, path, doc))
        return doc["data"]

    def query(self, expr):
        """The result list of an instant query."""
        return self.api("query", query=expr)["result"]

    def tail(self):
        with open(self.log_path, "rb") as f:
            return f.read()[-2000:].decode("utf-8", "replace")

    def stop(self):
        rc = stop_process(self.proc)
        self.log.close()
        return rc


class Prometheus(_Server):
    """A Prometheus server on loopback with its own config and storage under workdir. With
    consoles, it serves contrib/consoles (or the folder that consoles names) at /consoles/
    with the console libraries."""

    def __init__(self, workdir, config_text, extra_args=(), consoles=False):
        if consoles:
            templates = consoles if isinstance(consoles, str) else source_path("contrib", "consoles")
            extra_args = [*extra_args, "--web.console.templates=" + templates,
                          "--web.console.libraries=" + CONSOLE_LIBRARIES]
        config = os.path.join(workdir, "prometheus.yml")
        with open(config, "w") as f:
            f.write(config_text)
        super().__init__(workdir, "prometheus", lambda port: [
            "prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(workdir, "data"),
            "--web.listen-address=127.0.0.1:%d" % port, *extra_args], "/-/ready")

    def series_samples(self, selector, seconds):
        """Like samples, for series that share a name: a list of (labels, the name among them
        as __name__, [(unix time, value), ...])."""
        return [(dict(series["metric"]), [(float(t), float(v)) for t, v in series["values"]])
                for series in self.query("%s[%ds]" % (selector, seconds))]

    def samples(self, selector, seconds):
        """The raw samples Prometheus stored for a selector over the last seconds: a dict from
        metric name to a list of (unix time, value), one series per name."""
        result = self.query("%s[%ds]" % (selector, seconds))
        out = {}
        for series in result:
            out[series["metric"]["__name__"]] = [(float(t), float(v)) for t, v in series["values"]]
        return out

    def get(self, path):
        """Returns (status, body text) of a page, error statuses included."""
        try:
            with urllib.request.urlopen(self.url + path, timeout=30) as r:
                return r.status, r.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8", "replace")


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
    error), the %i and %% substitutions for an instance of a template, and ExecStart= with
    ${NAME} replaced as one word and $NAME split into words. files maps paths named in the
    unit to the files read in their place, so that a test keeps its settings out of /etc.
    Sandboxing and the other directives are not emulated."""
    files = files or {}

    def substitute_instance(text):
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
            value = substitute_instance(value)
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
        # A word that is only $NAME splits into words; ${NAME} anywhere stays within its word.
        bare = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if bare:
            argv.extend(env.get(bare.group(1), "").split())
        else:
            argv.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), word))
    return argv, env


class AlertWatch:
    """Polls a Prometheus's alerts API in the background until stop(). episodes holds one
    Episode per activation of an alert (a label set), in the order they appeared."""

    class Episode:
        def __init__(self, labels, seen):
            self.labels = labels
            self.seen = seen          # monotonic time of the first poll that listed it
            self.pending = None       # ... that listed it pending
            self.firing = None        # ... that listed it firing
            self.resolved = None      # ... that no longer listed it

        @property
        def name(self):
            return self.labels["alertname"]

        def __repr__(self):
            return "%s%r" % (self.name, {k: v for k, v in self.labels.items() if k != "alertname"})

    def __init__(self, prometheus, interval=0.25):
        self.prometheus = prometheus
        self.interval = interval
        self.episodes = []
        self._open = {}
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stopping.is_set():
            try:
                alerts = self.prometheus.api("alerts")["alerts"]
            except (OSError, ValueError, AssertionError):
                self._stopping.wait(self.interval)
                continue
            now = time.monotonic()
            with self._lock:
                listed = set()
                for alert in alerts:
                    key = frozenset(alert["labels"].items())
                    listed.add(key)
                    episode = self._open.get(key)
                    if episode is None:
                        episode = self._open[key] = self.Episode(dict(alert["labels"]), now)
                        self.episodes.append(episode)
                    if alert["state"] == "pending" and episode.pending is None:
                        episode.pending = now
                    if alert["state"] == "firing" and episode.firing is None:
                        episode.firing = now
                for key in [k for k in self._open if k not in listed]:
                    self._open.pop(key).resolved = now
            self._stopping.wait(self.interval)

    def snapshot(self):
        with self._lock:
            return list(self.episodes)

    def wait_for(self, what, predicate, timeout):
        """Waits until predicate(episodes) returns a true value; returns that value."""
        def probe():
            value = predicate(self.snapshot())
            return bool(value), value
        return wait_until(what, probe, timeout, 0.1)

    def stop(self):
        self._stopping.set()
        self._thread.join(30)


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
        return self.url + "/api/v1/write"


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


if __name__ == "__main__":
    # For the shell scripts: `harness.py free-ports [COUNT [AVOID...]]` prints COUNT free ports,
    # one a line, as free_ports picks them.
    if len(sys.argv) < 2 or sys.argv[1] != "free-ports" or not all(a.isdigit() for a in sys.argv[2:]):
        sys.exit("usage: harness.py free-ports [COUNT [AVOID...]]")
    try:
        picked = free_ports(int(sys.argv[2]) if len(sys.argv) > 2 else 1, {int(a) for a in sys.argv[3:]})
    except (ValueError, AssertionError) as e:
        sys.exit(str(e))
    print("\n".join(map(str, picked)))
