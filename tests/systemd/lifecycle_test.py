"""The package's life under a real systemd, in a container with real NUT inside: installed,
voltkeeper.service and two instances enabled and serving, their sandbox seen from inside
their own namespaces, the scrape-allow drop-in, the low-port drop-in on port 80 (and the bind
refused without each of its lines), the fatal line in the journal at its priority,
a command-line error that stops, a reboot, an upgrade with an edited settings file, removal
and purge.

    VOLTKEEPER_SOURCE=TREE VOLTKEEPER_DEB=voltkeeper_0.1.0.deb \
      VOLTKEEPER_DEB_NEXT=voltkeeper_0.1.1.deb python3 tests/systemd/lifecycle_test.py

VOLTKEEPER_DEB_NEXT may appear while the test runs (scripts/systemd-test builds it meanwhile);
the upgrade waits for it, and fails if NEXT.failed appears instead. The steps run in order on
one container; each later one assumes the earlier ones passed. The container boots on pure
cgroup v2 with bpf where the host allows it, else on the host's hybrid cgroups, where only the
README's firewall check is checked; VOLTKEEPER_SYSTEMD_FIREWALL=0 takes the second way at once.
The host ports come from VOLTKEEPER_TEST_PORTS=LOW-HIGH when it is set. Needs root.
"""

import json
import os
import re
import signal
import socket
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))

import container  # noqa: E402
import harness  # noqa: E402
from harness import wait_until  # noqa: E402



def port_range():
    """The host ports of this test (the container shares the host's network): those of
    VOLTKEEPER_TEST_PORTS=LOW-HIGH when it is set, else 18100-18199."""
    return harness.test_port_range() or range(18100, 18200)


PORT_RANGE = port_range()
DEBS = "/root/debs"
SETTINGS = "/etc/default/voltkeeper"
UNITS = ("voltkeeper.service", "voltkeeper@a.service", "voltkeeper@b.service")
# Each UPS distinct, so that a unit serving another's UPS shows.
READINGS = {
    "ups": dict(harness.READINGS, **{"battery.charge": "91", "ups.load": "11"}),
    "a": dict(harness.READINGS, **{"battery.charge": "82", "ups.load": "22"}),
    "b": dict(harness.READINGS, **{"battery.charge": "73", "ups.load": "33", "ups.status": "OB"}),
}
# systemd's range of dynamic users.
DYNAMIC_UIDS = range(61184, 65520)
# Addresses of the firewall check, in namespaces made inside the container: the service's side,
# the Prometheus server that the shipped drop-in allows, and a client it does not.
FW_SERVICE, FW_ALLOWED, FW_OTHER = "192.0.2.1", "192.0.2.10", "192.0.2.99"
EXAMPLES = "/usr/share/doc/voltkeeper/examples"
# CAP_NET_BIND_SERVICE, as a bit of /proc/PID/status's capability masks.
NET_BIND_SERVICE = 1 << 10
APT = ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-o", "DPkg::Lock::Timeout=60"]

started = time.monotonic()


def mark(what):
    print(f"== lifecycle: {what} (at {time.monotonic() - started:.0f} s)", flush=True)


def free_ports(count):
    """count ports of this test's range that nothing on the host listens on."""
    found = []
    for port in PORT_RANGE:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        found.append(port)
        if len(found) == count:
            return found
    raise AssertionError(f"fewer than {count} free ports in {PORT_RANGE}")


def readme_firewall_check(unit):
    """The README's one-line firewall check, for unit; it may be shown more than once, but
    always the same."""
    with open(harness.source_path("README.md")) as f:
        lines = {line.strip().strip("`") for line in f
                 if "echo enforced" in line and "systemctl" in line}
    if len(lines) != 1:
        raise AssertionError(f"the README has {len(lines)} different firewall check lines, "
                             f"not one: {sorted(lines)}")
    command = lines.pop()
    if " voltkeeper " not in command + " ":
        raise AssertionError(f"the firewall check names no voltkeeper unit: {command}")
    return re.sub(r"\bvoltkeeper\b(?![@.])", unit, command, count=1)


class Lifecycle(unittest.TestCase):
    c = None

    @classmethod
    def setUpClass(cls):
        cls.deb = os.environ["VOLTKEEPER_DEB"]
        cls.deb_next = os.environ.get("VOLTKEEPER_DEB_NEXT")
        root = container.ensure_root()
        cls.upsd_port, cls.port, cls.port_a, cls.port_b, cls.port_bad, cls.port_hand = \
            free_ports(6)
        cls.ports = {"voltkeeper.service": cls.port, "voltkeeper@a.service": cls.port_a,
                     "voltkeeper@b.service": cls.port_b}
        cls.firewall = os.environ.get("VOLTKEEPER_SYSTEMD_FIREWALL", "1") != "0"
        try:
            if not cls.firewall:
                raise RuntimeError("VOLTKEEPER_SYSTEMD_FIREWALL=0")
            cls.c = container.Container("vk-lifecycle", root, firewall=True)
            cls.addClassCleanup(cls.c.close)
            cls.c.boot()
        except (RuntimeError, OSError) as e:
            print(f"lifecycle: could not boot on pure cgroup v2 with bpf ({e}); booting on "
                  "the host's hybrid cgroups, where IPAddressDeny= is not enforced", flush=True)
            if cls.c is not None:
                cls.c.close()
            cls.firewall = False
            cls.c = container.Container("vk-lifecycle", root)
            cls.addClassCleanup(cls.c.close)
            cls.c.boot()
        mark(f"booted ({'pure cgroup v2, bpf' if cls.firewall else 'hybrid cgroups'})")
        cls.start_nut()

    @classmethod
    def start_nut(cls):
        """NUT's own units inside: one dummy-ups driver per UPS and upsd on upsd_port; the files
        chowned from inside, where the group nut is."""
        ups_conf = "".join(f"[{name}]\n\tdriver = dummy-ups\n\tport = {name}.dev\n"
                           "\tpollinterval = 1\n" for name in READINGS)
        files = {"nut.conf": "MODE=netserver\n", "ups.conf": ups_conf,
                 "upsd.conf": f"LISTEN 127.0.0.1 {cls.upsd_port}\n", "upsd.users": ""}
        for name, readings in READINGS.items():
            files[name + ".dev"] = "".join(f"{k}: {v}\n" for k, v in readings.items())
        for name, text in files.items():
            with open(os.path.join(cls.c.merged, "etc/nut", name), "w") as f:
                f.write(text)
        cls.c.run("chown root:nut /etc/nut/* && chmod 640 /etc/nut/* && "
                  # The monitor would shut the container down; nothing here needs it.
                  "systemctl mask --now nut-monitor.service && "
                  "systemctl restart nut-driver-enumerator.service && "
                  "systemctl restart nut.target nut-server.service")
        wait_until("upsd to serve the simulated UPSes", lambda: (all(
            cls.c.run(["upsc", f"{name}@localhost:{cls.upsd_port}", "battery.charge"],
                      check=False).stdout.strip() == r["battery.charge"]
            for name, r in READINGS.items()), None), 30, interval=0.3)

    # Helpers.

    def sh(self, script, check=True, timeout=60):
        return self.c.run(["sh", "-c", script], check=check, timeout=timeout)

    def show(self, unit, prop):
        return self.c.run(["systemctl", "show", "-P", prop, unit]).stdout.strip()

    def gauges(self, port):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
            return harness.parse_text(r.read().decode())[0]

    def wait_serving(self, units=UNITS, timeout=30):
        """Every unit answers on its port with its own UPS's readings."""
        for unit in units:
            want = harness.expected_gauges(READINGS[self.ups_of(unit)])

            def probe(port=self.ports[unit]):
                values = self.gauges(port)
                return {n: values.get(n) for n in want} == want, values

            wait_until(f"{unit} to serve its UPS", probe, timeout, interval=0.2)

    @staticmethod
    def ups_of(unit):
        return unit.partition("@")[2].removesuffix(".service") or "ups"

    def main_pids(self):
        return {unit: int(self.show(unit, "MainPID")) for unit in UNITS}

    def apt(self, *args):
        """Runs apt-get with its standard input closed, as an unattended upgrade does;
        returns its output, which must hold no conffile prompt."""
        out = self.c.run(APT + list(args), timeout=180)
        log = out.stdout + out.stderr
        self.assertNotIn("Configuration file '", log, "a conffile prompt")
        self.assertNotIn("end of file on stdin", log)
        return log

    def upsd_in_netns(self, ns):
        """A second upsd on 127.0.0.1:3493 inside the network namespace ns (which must exist),
        serving the container's drivers, as the unit ns-upsd.service; its files in /etc/ns."""
        self.sh(f"set -e\nmkdir -p /etc/{ns}\n"
                f"cp /etc/nut/ups.conf /etc/{ns}/ && : >/etc/{ns}/upsd.users\n"
                f"echo 'LISTEN 127.0.0.1 3493' >/etc/{ns}/upsd.conf\n"
                f"chown root:nut /etc/{ns}/* && chmod 640 /etc/{ns}/*\n"
                f"systemd-run --unit={ns}-upsd -p NetworkNamespacePath=/run/netns/{ns} "
                f"-E NUT_CONFPATH=/etc/{ns} -E NUT_STATEPATH=/run/nut /lib/nut/upsd -F\n")

    def leftovers(self):
        return self.sh("find /etc /var /usr /lib /run -name '*voltkeeper*' "
                       f"-not -path '{DEBS}/*' 2>/dev/null | sort", check=False).stdout.split()

    # The steps, in order.

    def test_1_install_enable_serve(self):
        self.c.copy_in(self.deb, f"{DEBS}/{os.path.basename(self.deb)}")
        self.apt("install", "-y", "--no-install-recommends",
                 f"{DEBS}/{os.path.basename(self.deb)}")
        for unit in ("voltkeeper.service", "voltkeeper@a.service"):
            self.assertEqual(self.show(unit, "ActiveState"), "inactive", unit)
            self.assertEqual(self.show(unit, "UnitFileState"), "disabled", unit)
        # As the README has it: lines appended to the settings file through tee, instance files
        # made from the example.
        self.sh(f"echo VOLTKEEPER_UPS=ups@localhost:{self.upsd_port} | tee -a {SETTINGS} && "
                f"echo VOLTKEEPER_PORT={self.port} | tee -a {SETTINGS}")
        for name, port in (("a", self.port_a), ("b", self.port_b)):
            self.write_instance(name, f"{name}@localhost:{self.upsd_port}", port)
        self.c.run(["systemctl", "enable", "--now"] + list(UNITS))
        # What the README's first curl shows at once: printed, as it depends on timing.
        first = self.sh(f"curl -s localhost:{self.port}/metrics | "
                        "grep -cE '^(battery|input|output|ups)_'", check=False).stdout.strip()
        self.wait_serving()
        mark(f"the first curl right after enable --now showed {first or 0} UPS gauges")
        self.__class__.settings = self.c.run(["cat", SETTINGS]).stdout
        mark("installed; voltkeeper and two instances serve their UPSes")

    def write_instance(self, name, ups, port):
        self.sh("sed -e 's/^VOLTKEEPER_UPS=.*/VOLTKEEPER_UPS=%s/' "
                "-e 's/^VOLTKEEPER_PORT=.*/VOLTKEEPER_PORT=%s/' "
                "%s/instance.conf >/etc/voltkeeper/%s.conf"
                % (ups, port, EXAMPLES, name))

    def test_2_sandbox_from_inside(self):
        # Something that ProtectHome= must hide.
        self.sh("mkdir -p /home/alice && echo secret >/home/alice/notes")
        for unit, pid in self.main_pids().items():
            with self.subTest(unit=unit):
                status = dict(line.split(":\t", 1) for line in
                              self.c.run(["cat", f"/proc/{pid}/status"]).stdout.splitlines()
                              if ":\t" in line)
                uids = {int(u) for u in status["Uid"].split()}
                self.assertEqual(len(uids), 1, status["Uid"])
                uid = uids.pop()
                self.assertIn(uid, DYNAMIC_UIDS, "not a dynamic user")
                self.assertNotIn(f":{uid}:", self.c.run(["cat", "/etc/passwd"]).stdout)
                for field in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
                    self.assertEqual(int(status[field], 16), 0, field)
                self.assertEqual(status["NoNewPrivs"].strip(), "1")
                self.assertEqual(status["Seccomp"].strip(), "2")
                # In the service's own mount namespace, even root cannot write.
                for path in ("/probe", "/etc/probe", "/usr/probe", "/etc/voltkeeper/probe"):
                    out = self.c.run(["nsenter", "-t", str(pid), "-m", "touch", path],
                                     check=False)
                    self.assertNotEqual(out.returncode, 0, path)
                    self.assertIn("Read-only file system", out.stderr, path)
                out = self.c.run(["nsenter", "-t", str(pid), "-m", "ls", "-A", "/home"],
                                 check=False)
                self.assertTrue(out.stdout == "" or "Permission denied" in out.stderr,
                                f"/home in the service's namespace: {out.stdout!r}")
                self.assertEqual(self.c.run(["nsenter", "-t", str(pid), "-m", "ls", "-A",
                                             "/tmp"]).stdout, "", "a private /tmp")
        mark("sandbox: dynamic users, no capabilities, seccomp, read-only /, /etc, /usr; "
             "/home and /tmp empty")

    def test_3_firewall(self):
        # An instance in a network namespace of its own, joined by a veth pair to a client
        # namespace holding the allowed Prometheus address and another one; the shipped drop-in
        # unchanged. Its upsd is a second one inside the namespace, on the same drivers.
        port = 18080
        self.sh(
            "set -e\n"
            "ip netns add vkfw-s && ip netns add vkfw-c\n"
            "ip link add vkfw0 netns vkfw-s type veth peer name vkfw1 netns vkfw-c\n"
            f"ip -n vkfw-s addr add {FW_SERVICE}/24 dev vkfw0\n"
            f"ip -n vkfw-c addr add {FW_ALLOWED}/24 dev vkfw1\n"
            f"ip -n vkfw-c addr add {FW_OTHER}/24 dev vkfw1\n"
            "for ns in vkfw-s vkfw-c; do ip -n $ns link set lo up; done\n"
            "ip -n vkfw-s link set vkfw0 up && ip -n vkfw-c link set vkfw1 up\n")
        self.upsd_in_netns("vkfw-s")
        self.sh(
            "set -e\n"
            "mkdir -p /etc/systemd/system/voltkeeper@fw.service.d\n"
            "cd /etc/systemd/system/voltkeeper@fw.service.d\n"
            f"cp {EXAMPLES}/scrape-allow.conf .\n"
            "printf '[Service]\\nNetworkNamespacePath=/run/netns/vkfw-s\\n' >netns.conf\n")
        self.write_instance("fw", "a@localhost", port)
        self.sh("systemctl daemon-reload && systemctl start voltkeeper@fw.service")

        def scrape(source):
            out = self.sh(f"ip netns exec vkfw-c curl -s -m 3 --interface {source} "
                          f"http://{FW_SERVICE}:{port}/metrics", check=False)
            return out.returncode, "battery_charge 82" in out.stdout

        try:
            wait_until("the allowed address to be answered", lambda: (
                scrape(FW_ALLOWED) == (0, True), None), 20, interval=0.5)
            check = readme_firewall_check("voltkeeper@fw")
            verdict = self.sh(check).stdout.strip()
            refused = scrape(FW_OTHER)
            if self.firewall:
                self.assertEqual(verdict, "enforced", check)
                self.assertEqual(refused[1], False, f"{FW_OTHER} was answered")
                self.assertEqual(refused[0], 28, "curl's time-out: the packets are dropped")
                mark(f"firewall: {FW_ALLOWED} answered, {FW_OTHER} refused; the README's check "
                     f"says {verdict!r}")
            else:
                self.assertEqual(verdict, "not enforced", check)
                mark("firewall: this host cannot boot systemd on pure cgroup v2 with bpf, so "
                     f"only the README's check was checked: {verdict!r}")
        finally:
            self.sh("systemctl stop voltkeeper@fw.service vkfw-s-upsd.service; "
                    "rm -rf /etc/systemd/system/voltkeeper@fw.service.d /etc/voltkeeper/fw.conf "
                    "/etc/vkfw-s; ip netns del vkfw-s; ip netns del vkfw-c; "
                    "systemctl daemon-reload; systemctl reset-failed", check=False)

    def test_3_low_port(self):
        # An instance on port 80 in a network namespace of its own, where, as on a host, ports
        # below 1024 need CAP_NET_BIND_SERVICE; its upsd is a second one inside. Each drop-in is
        # put in place as the docs say (copied, daemon-reload, restart): without one, with
        # AmbientCapabilities= alone, or with the shipped one short of any of its three lines,
        # the bind is refused; the shipped one serves, with that capability and no other.
        unit, port = "voltkeeper@low.service", 80
        dropins = f"/etc/systemd/system/{unit}.d"
        self.sh(f"set -e\nip netns add vklow\nip -n vklow link set lo up\nmkdir -p {dropins}\n"
                "printf '[Service]\\nNetworkNamespacePath=/run/netns/vklow\\n' "
                f">{dropins}/netns.conf")
        self.upsd_in_netns("vklow")
        self.write_instance("low", "a@localhost", port)
        shipped = f"{EXAMPLES}/low-port.conf"
        cases = [
            ("no drop-in", "rm -f low-port.conf", False),
            ("AmbientCapabilities= alone",
             "printf '[Service]\\nAmbientCapabilities=CAP_NET_BIND_SERVICE\\n' >low-port.conf",
             False),
        ] + [
            (f"the shipped drop-in without {line}=", f"grep -v '^{line}=' {shipped} >low-port.conf",
             False)
            for line in ("PrivateUsers", "CapabilityBoundingSet", "AmbientCapabilities")
        ] + [("the shipped drop-in", f"cp {shipped} .", True)]

        def scrape():
            out = self.sh(f"ip netns exec vklow curl -s -m 3 http://127.0.0.1:{port}/metrics",
                          check=False)
            return "battery_charge 82" in out.stdout

        def refusals():
            return self.c.run(["journalctl", "-u", unit, "-p", "err", "-o", "cat"]).stdout.count(
                f"listen tcp :{port}: bind: permission denied")

        try:
            self.assertEqual(self.sh("ip netns exec vklow cat "
                                     "/proc/sys/net/ipv4/ip_unprivileged_port_start").stdout,
                             "1024\n", "ports below 1024 are not privileged in the namespace")
            for label, install, serves in cases:
                with self.subTest(label):
                    before = refusals()
                    self.sh(f"cd {dropins} && {install} && systemctl daemon-reload && "
                            f"systemctl restart {unit}")
                    if not serves:
                        wait_until(f"{label}: the bind to be refused", lambda: (
                            refusals() > before, self.show(unit, "ExecMainStatus")), 15,
                            interval=0.2)
                        self.assertFalse(scrape(), f"{label}: answered on port {port}")
                        continue
                    wait_until(f"{label}: port {port} to be answered", lambda: (scrape(), None),
                               20, interval=0.3)
                    pid = int(self.show(unit, "MainPID"))
                    status = dict(line.split(":\t", 1) for line in self.c.run(
                        ["cat", f"/proc/{pid}/status"]).stdout.splitlines() if ":\t" in line)
                    caps = {f: int(status[f], 16) for f in ("CapPrm", "CapEff", "CapBnd",
                                                            "CapAmb")}
                    self.assertEqual(caps, dict.fromkeys(caps, NET_BIND_SERVICE))
                    uid = int(status["Uid"].split()[0])
                    self.assertIn(uid, DYNAMIC_UIDS, "not a dynamic user")
                    self.assertEqual(status["NoNewPrivs"].strip(), "1")
            mark(f"port {port}: refused without the drop-in, with AmbientCapabilities= alone and "
                 "without any one of the shipped drop-in's lines; served with it, holding "
                 "CAP_NET_BIND_SERVICE alone")
        finally:
            self.sh(f"systemctl stop {unit} vklow-upsd.service; rm -rf {dropins} "
                    "/etc/voltkeeper/low.conf /etc/vklow; ip netns del vklow; "
                    "systemctl daemon-reload; systemctl reset-failed", check=False)

    def test_4_fatal_line_in_journal(self):
        unit = "voltkeeper@bad.service"
        ups = f"nosuch@localhost:{self.upsd_port}"
        self.write_instance("bad", ups, self.port_bad)
        try:
            self.c.run(["systemctl", "start", unit])
            wait_until("the unit to fail once", lambda: (
                self.show(unit, "ExecMainStatus") == "1", None), 20, interval=0.2)
            # The service's own line, run by hand where standard error is no journal.
            out = self.c.run(["timeout", "20", "/usr/bin/voltkeeper", "-ups", ups, "-port",
                              str(self.port_hand), "-upsc", "/bin/upsc"], check=False)
            self.assertEqual(out.returncode, 1, out.stderr)
            fatal = [line for line in out.stderr.splitlines() if "level=fatal" in line]
            self.assertEqual(len(fatal), 1, out.stderr)
        finally:
            self.c.run(["systemctl", "stop", unit], check=False)
        # The service's own lines among systemd's about the unit.
        entries = [e for e in map(json.loads, self.c.run(
            ["journalctl", "-p", "err", "-u", "voltkeeper*", "-o", "json"]).stdout.splitlines())
            if e.get("_SYSTEMD_UNIT") == unit and e.get("SYSLOG_IDENTIFIER") == "voltkeeper"]
        self.assertTrue(entries, "journalctl -p err -u 'voltkeeper*' shows no line of the "
                                 "service's own")
        undated = re.compile(r'^time="[^"]*" ')
        for entry in entries:
            self.assertEqual(entry["PRIORITY"], "3")
            self.assertEqual(undated.sub("", entry["MESSAGE"]), undated.sub("", fatal[0]))
        own = self.c.run(["journalctl", "-p", "err", "-u", "voltkeeper@bad", "-o", "cat"]).stdout
        self.assertIn(undated.sub("", fatal[0]), own)
        mark(f"journal: {len(entries)} fatal line(s) at priority 3, each the service's line")

    def tearDown(self):
        # The broken instances of the steps above must not reach the upgrade.
        if self._testMethodName in ("test_4_fatal_line_in_journal",
                                    "test_5_command_line_error_stops"):
            self.sh("systemctl stop 'voltkeeper@bad.service' 'voltkeeper@noport.service'; "
                    "systemctl reset-failed; rm -f /etc/voltkeeper/bad.conf "
                    "/etc/voltkeeper/noport.conf", check=False)

    def test_5_command_line_error_stops(self):
        unit = "voltkeeper@noport.service"
        self.write_instance("noport", f"a@localhost:{self.upsd_port}", "")
        self.c.run(["systemctl", "start", unit], check=False)
        wait_until("the unit to fail", lambda: (
            self.show(unit, "ActiveState") == "failed", self.show(unit, "ActiveState")), 15,
            interval=0.2)
        # Longer than RestartSec=: a restart would have come by now.
        time.sleep(7)
        state = {p: self.show(unit, p) for p in ("ActiveState", "Result", "ExecMainStatus",
                                                 "NRestarts")}
        self.assertEqual(state, {"ActiveState": "failed", "Result": "exit-code",
                                 "ExecMainStatus": "2", "NRestarts": "0"})
        usage = self.c.run(["journalctl", "-u", unit, "-o", "cat"]).stdout.count("Usage of")
        self.assertEqual(usage, 1, "the usage text once")
        mark("an empty VOLTKEEPER_PORT: status 2, failed after one start, usage logged once")

    def test_6_reboot(self):
        before = self.c.run(["cat", "/proc/sys/kernel/random/boot_id"]).stdout
        self.c.reboot()
        self.assertNotEqual(self.c.run(["cat", "/proc/sys/kernel/random/boot_id"]).stdout,
                            before)
        self.wait_serving(timeout=40)
        for unit in UNITS:
            self.assertEqual(self.show(unit, "UnitFileState"), "enabled", unit)
        mark("rebooted: the three enabled units came back and serve")

    def test_7_upgrade(self):
        if not self.deb_next:
            self.skipTest("no VOLTKEEPER_DEB_NEXT")
        wait_until("the higher version's package", lambda: (
            os.path.exists(self.deb_next) or os.path.exists(self.deb_next + ".failed"), None),
            600, interval=1)
        self.assertFalse(os.path.exists(self.deb_next + ".failed"), "its build failed")
        next_version = os.path.basename(self.deb_next).split("_")[1]
        self.c.copy_in(self.deb_next, f"{DEBS}/{os.path.basename(self.deb_next)}")
        self.wait_serving()
        before = self.main_pids()
        upgrade_started = time.monotonic_ns() // 1000
        log = self.apt("install", "-y", "--no-install-recommends",
                       f"{DEBS}/{os.path.basename(self.deb_next)}")
        self.assertEqual(self.c.run(["dpkg-query", "-W", "-f", "${Version} ${Status}",
                                     "voltkeeper"]).stdout,
                         f"{next_version} install ok installed", log)
        self.assertEqual(self.c.run(["cat", SETTINGS]).stdout, self.settings, "the edit kept")
        after = self.main_pids()
        for unit in UNITS:
            with self.subTest(unit=unit):
                self.assertNotEqual(after[unit], before[unit], "not restarted")
                exe = self.c.run(["readlink", f"/proc/{after[unit]}/exe"]).stdout.strip()
                self.assertEqual(exe, "/usr/bin/voltkeeper")
                # CLOCK_MONOTONIC is the host's too: the container has no time namespace.
                start = int(self.show(unit, "ExecMainStartTimestampMonotonic"))
                self.assertGreater(start, upgrade_started, "started before the upgrade")
        self.wait_serving()
        mark(f"upgraded to {next_version}: all three restarted on the new binary, the edited "
             "settings file kept, no prompt")

    def test_8_remove(self):
        self.apt("remove", "-y", "voltkeeper")

        def running():
            return self.sh("for exe in /proc/[0-9]*/exe; do readlink $exe; done 2>/dev/null | "
                           "grep -c voltkeeper", check=False).stdout.strip()

        self.assertEqual(running(), "0", "voltkeeper processes after removal")
        # Past RestartSec=: nothing comes back.
        time.sleep(6)
        self.assertEqual(running(), "0", "voltkeeper processes 6 s after removal")
        failed = self.c.run(["systemctl", "list-units", "--failed", "--plain", "--no-legend",
                             "voltkeeper*"]).stdout
        self.assertEqual(failed, "", "units left failed")
        # What the administrator set up stays until purge.
        for name in ("a", "b"):
            self.c.run(["test", "-f", f"/etc/voltkeeper/{name}.conf"])
            self.c.run(["test", "-L", "/etc/systemd/system/multi-user.target.wants/"
                        f"voltkeeper@{name}.service"])
        self.c.run(["test", "-f", SETTINGS])
        mark("removed: no voltkeeper process, none failed; settings, instance files and "
             "links stay")

    def test_9_purge(self):
        self.apt("purge", "-y", "voltkeeper")
        self.assertEqual(self.leftovers(), [])
        # No unit of the package or of an instance is loaded; systemd's slice for the
        # template's instances (system-voltkeeper.slice) is its own and stays until the next boot.
        loaded = self.c.run(["systemctl", "list-units", "--all", "--plain", "--no-legend",
                             "voltkeeper*"]).stdout
        self.assertEqual(loaded, "")
        mark("purged: no unit, link, settings or instance file, no deb-systemd-helper state")


def interrupted(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


if __name__ == "__main__":
    if os.geteuid() != 0:
        sys.exit("lifecycle_test: boots containers, so it needs root")
    for name in ("VOLTKEEPER_SOURCE", "VOLTKEEPER_DEB"):
        if name not in os.environ:
            sys.exit(f"{name} is not set; run through scripts/systemd-test")
    # A time-out's SIGTERM still powers the container off and removes it.
    signal.signal(signal.SIGTERM, interrupted)
    try:
        result = unittest.main(verbosity=2, exit=False).result
    finally:
        if Lifecycle.c is not None:
            Lifecycle.c.close()
    sys.exit(0 if result.wasSuccessful() else 1)
