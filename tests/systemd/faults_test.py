"""NUT failing under a real systemd, watched by a real Prometheus with the packaged rules.

One container with the package installed runs four faults side by side, each against a UPS of
its own (scripts/nut-sim: real upsd, dummy-ups) and a voltkeeper@NAME instance of its own:

  cut       upsd in a network namespace of its own ("remote", 192.0.2.1), the service in
            another ("site", 192.0.2.2); a blackhole route on upsd's side drops every reply to
            the site, silently, and 5 s later the UPS goes on battery behind it;
  frozen    upsd stopped with SIGSTOP for 3 minutes;
  nodriver  the driver gone for 2 minutes, then started again;
  misspelt  an instance added while running whose VOLTKEEPER_UPS names a UPS upsd does not
            know (its scrape target appears at the same moment).

Every instance joins the site namespace through a NetworkNamespacePath= drop-in, and so does
Prometheus (scrape and evaluation every 15 s, the rules as installed in the package's
examples), so nothing listens on the host's network. At the end the test reads back from
Prometheus which alert fired first for each UPS and when, and every UPS gauge sample stored
from the fault on: each must be a value the simulated UPS reported, and while upsc cannot
answer, none may be stored later than the 20 s of last readings that the service serves
before its bounded upsc run ends it. It prints one table row per fault.

    python3 tests/systemd/faults_test.py [DEB]      (or VOLTKEEPER_DEB=DEB)

Needs root, systemd-container and debootstrap (the container module builds or reuses its
cached root). About 5 minutes of wall time, most of it the 3-minute freeze.
"""

import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VOLTKEEPER_SOURCE") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))

import harness  # noqa: E402
from container import Container, ensure_root  # noqa: E402

REMOTE = "vkf-remote"        # the remote upsd's network namespace
SITE = "vkf-site"            # the services' and Prometheus's
REMOTE_ADDR = "192.0.2.1"
SITE_ADDR = "192.0.2.2"
PROMETHEUS = "127.0.0.1:9090"    # inside SITE
EXAMPLES = "/usr/share/doc/voltkeeper/examples"
NUT_SIM = "/usr/local/bin/nut-sim"

# Seconds from the faults' start (T0).
POWER_CUT_AT = 5
DRIVER_BACK_AT = 120
PARTITION_LIFTED_AT = 150
THAW_AT = 180
END_AT = 210
# The service serves its last readings until its hung upsc run is ended (15 s after a poll
# that starts up to 5 s after the fault): 20 s. A scrape that lands then is stored with the
# scrape's own start time; 3 s cover the clocks of the rule and scrape loops.
LAST_READINGS = 20 + 3
# The alerts that tell an operator that the UPS cannot be read.
UNREADABLE_ALERTS = {"UpsUnreadable", "VoltkeeperDown"}
# Upper bound on the time the partition may take to raise an alert.
PARTITION_ALERT_WITHIN = 120

GAUGE_NAMES = sorted(harness.GAUGES.values())


def readings(**changes):
    """harness.READINGS with changes; names are UPS variables with "_" for ".". No reading
    is 0, so that a 0 stored anywhere is one no UPS gave."""
    out = dict(harness.READINGS)
    for key, value in changes.items():
        out[key.replace("_", ".")] = value
    return out


def gauge_values(states):
    """gauge -> the set of values the service may export for UPS readings that went through
    these states. A status of several words sets no status code."""
    out = {name: set() for name in GAUGE_NAMES}
    for state in states:
        for var, value in state.items():
            gauge = harness.GAUGES[var]
            if var == "ups.status":
                if value in harness.STATUS_CODES:
                    out[gauge].add(float(harness.STATUS_CODES[value]))
            else:
                out[gauge].add(float(value))
    return out


class Fault:
    """One UPS, its instance and what is done to it. blind is the interval (seconds from T0)
    in which upsc cannot answer for this UPS; states are the readings the UPS reported to
    anyone who could ask."""

    def __init__(self, name, port, upsd_port, text, states, blind, ups=None, netns=SITE,
                 addr="127.0.0.1"):
        self.name = name
        self.port = port
        self.upsd_port = upsd_port
        self.text = text
        self.states = states
        self.blind = blind
        self.netns = netns
        self.addr = addr
        self.nut_dir = f"/srv/nut/{name}"
        self.ups = ups or f"{name}@{addr}:{upsd_port}"
        self.upsd_pid = None
        self.allowed = gauge_values(states)

    @property
    def target(self):
        return {"targets": [f"127.0.0.1:{self.port}"], "labels": {"ups": self.name}}


CUT_OFF = readings(battery_charge="96", ups_load="31", input_voltage="228.6")
ON_BATTERY = dict(CUT_OFF, **{"ups.status": "OB DISCHRG", "input.voltage": "18",
                              "battery.charge": "91"})
FAULTS = [
    Fault("cut", 8101, 3493, "remote upsd behind a silent partition, UPS on battery",
          [CUT_OFF, ON_BATTERY], (0, PARTITION_LIFTED_AT), netns=REMOTE, addr=REMOTE_ADDR),
    Fault("frozen", 8102, 3494, "upsd stopped (SIGSTOP) for 3 min",
          [readings(battery_charge="88", ups_load="12", output_voltage="229.5")], (0, THAW_AT)),
    Fault("nodriver", 8103, 3495, "driver gone for 2 min",
          [readings(battery_charge="79", ups_load="44", ups_temperature="27.25")],
          (0, DRIVER_BACK_AT)),
    # upsd serves rack4; the instance asks for rakc4, so upsc has never answered it.
    Fault("misspelt", 8104, 3496, "misspelt UPS name", [], (0, END_AT),
          ups="rakc4@127.0.0.1:3496"),
]
SERVED = {"misspelt": "rack4"}


def step(started, what):
    print(f"== faults: {what} (at {time.monotonic() - started:.0f} s)", flush=True)


def dev_text(state):
    return "".join(f"{var}: {value}\n" for var, value in state.items())


class FaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        deb = os.environ.get("VOLTKEEPER_DEB")
        if not deb or not os.path.isfile(deb):
            raise AssertionError(f"no package at {deb!r}: pass its path or set VOLTKEEPER_DEB")
        cls.container = Container(f"vk-faults-{os.getpid()}", ensure_root())
        try:
            cls.started = time.monotonic()
            cls.container.boot()
            step(cls.started, "booted")
            cls._run_faults(deb)
        finally:
            cls.container.close()
        print(cls.table(), flush=True)

    # --- inside the container --------------------------------------------------------------

    @classmethod
    def sh(cls, script, timeout=60, input=None):
        return cls.container.run(["sh", "-ec", script], timeout=timeout, input=input).stdout

    @classmethod
    def write(cls, path, text):
        cls.container.run(["sh", "-ec", f'cat >"{path}.new" && mv "{path}.new" "{path}"'],
                          input=text)

    @classmethod
    def api(cls, path, **params):
        args = ["ip", "netns", "exec", SITE, "curl", "-sS", "--fail", "--max-time", "10", "-G",
                f"http://{PROMETHEUS}{path}"]
        for key, value in params.items():
            args += ["--data-urlencode", f"{key}={value}"]
        body = json.loads(cls.container.run(args, timeout=30).stdout)
        if body.get("status") != "success":
            raise AssertionError(f"Prometheus {path} {params}: {body}")
        return body["data"]

    @classmethod
    def _run_faults(cls, deb):
        c = cls.container
        c.copy_in(deb, "/root/voltkeeper.deb")
        c.copy_in(os.path.join(SOURCE, "scripts", "nut-sim"), NUT_SIM)
        c.run(["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y",
               "--no-install-recommends", "/root/voltkeeper.deb"], timeout=180)
        rules = f"{EXAMPLES}/voltkeeper.rules.yml"
        if c.run(["test", "-f", rules], check=False).returncode != 0:
            c.copy_in(os.path.join(SOURCE, "contrib", "voltkeeper.rules.yml"), "/srv/rules.yml")
            rules = "/srv/rules.yml"

        # Two namespaces joined by a veth pair; nothing of this touches the host's network.
        cls.sh(f"""
            ip netns add {REMOTE}
            ip netns add {SITE}
            ip link add vkf0 netns {REMOTE} type veth peer name vkf1 netns {SITE}
            ip -n {REMOTE} addr add {REMOTE_ADDR}/24 dev vkf0
            ip -n {SITE} addr add {SITE_ADDR}/24 dev vkf1
            for ns in {REMOTE} {SITE}; do ip -n $ns link set lo up; done
            ip -n {REMOTE} link set vkf0 up
            ip -n {SITE} link set vkf1 up
            mkdir -p /srv/nut /srv/prometheus /etc/voltkeeper
        """)

        for f in FAULTS:
            served = SERVED.get(f.name, f.name)
            cls.write(f"/srv/nut/{f.name}.dev", dev_text(f.states[0] if f.states else
                                                        harness.READINGS))
            env = cls.sh(f"ip netns exec {f.netns} {NUT_SIM} start -d {f.nut_dir} -l {f.addr}"
                         f" -p {f.upsd_port} -n {served} -f /srv/nut/{f.name}.dev")
            f.upsd_pid = int(dict(line.split("=", 1) for line in env.splitlines())
                             ["NUT_SIM_UPSD_PID"])
            cls.write(f"/etc/voltkeeper/{f.name}.conf",
                      f"VOLTKEEPER_UPS={f.ups}\nVOLTKEEPER_PORT={f.port}\n")
            cls.sh(f"mkdir -p /etc/systemd/system/voltkeeper@{f.name}.service.d")
            cls.write(f"/etc/systemd/system/voltkeeper@{f.name}.service.d/netns.conf",
                      f"[Service]\nNetworkNamespacePath=/run/netns/{SITE}\n")
        cls.sh("systemctl daemon-reload")

        healthy = [f for f in FAULTS if f.name != "misspelt"]
        cls.write("/srv/prometheus/targets.json", json.dumps([f.target for f in healthy]))
        cls.write("/srv/prometheus/prometheus.yml", f"""
global:
  scrape_interval: 15s
  evaluation_interval: 15s
rule_files: ['{rules}']
scrape_configs:
  - job_name: voltkeeper
    file_sd_configs:
      - files: ['/srv/prometheus/targets.json']
""")
        step(cls.started, "installed; " + ", ".join(f"{f.name} served on {f.ups.split('@')[1]}"
                                                   for f in FAULTS))
        cls.sh(f"systemd-run --unit=vkf-prometheus -p NetworkNamespacePath=/run/netns/{SITE}"
               f" /usr/bin/prometheus --config.file=/srv/prometheus/prometheus.yml"
               f" --storage.tsdb.path=/srv/prometheus/data --web.listen-address={PROMETHEUS}")
        cls.sh("systemctl start " + " ".join(f"voltkeeper@{f.name}" for f in healthy))

        # Two scrapes with readings of every healthy UPS before anything fails.
        deadline = time.monotonic() + 90
        while True:
            try:
                seen = cls.api("/api/v1/query",
                               query='count_over_time(battery_charge{job="voltkeeper"}[5m]) >= 2')
                if len(seen["result"]) == len(healthy):
                    break
            except (RuntimeError, AssertionError):
                pass
            if time.monotonic() > deadline:
                raise AssertionError("Prometheus did not store two scrapes of every UPS: "
                                     + cls.sh("systemctl status --no-pager 'voltkeeper@*'"
                                              " vkf-prometheus || true"))
            time.sleep(1)
        cls.warm = time.monotonic() - cls.started
        step(cls.started, "Prometheus holds two scrapes of every UPS; the faults start")

        cut, frozen, nodriver, misspelt = FAULTS
        cls.write("/srv/hang-check.sh", f"a=$(date +%s.%N); timeout 20 upsc {cut.ups} ups.status;"
                  " echo $? $a $(date +%s.%N) >/srv/hang-check\n")
        cls.t0 = time.time()
        cls.sh(f"ip -n {REMOTE} route add blackhole {SITE_ADDR}/32")
        # upsc by hand, as the service would run it but with no kill of its own.
        cls.sh(f"systemd-run --unit=vkf-hang-check -p NetworkNamespacePath=/run/netns/{SITE}"
               " sh /srv/hang-check.sh")
        cls.sh(f"kill -STOP {frozen.upsd_pid}")
        cls.sh(f"{NUT_SIM} driver stop -n nodriver {nodriver.nut_dir}")
        cls.sh(f"systemctl start voltkeeper@{misspelt.name}")
        cls.write("/srv/prometheus/targets.json", json.dumps([f.target for f in FAULTS]))

        def at(offset, what, script):
            delay = cls.t0 + offset - time.time()
            if delay > 0:
                time.sleep(delay)
            cls.sh(script)
            step(cls.started, f"T0 + {offset} s: {what}")

        power_cut = " ".join(f"'{k}={v}'" for k, v in ON_BATTERY.items() if CUT_OFF[k] != v)
        at(POWER_CUT_AT, "the cut-off UPS goes on battery",
           f"{NUT_SIM} set -n cut {cut.nut_dir} {power_cut}")
        at(DRIVER_BACK_AT, "the driver is started again",
           f"{NUT_SIM} driver start -n nodriver {nodriver.nut_dir}")
        at(PARTITION_LIFTED_AT, "the partition is lifted",
           f"ip -n {REMOTE} route del blackhole {SITE_ADDR}/32")
        at(THAW_AT, "upsd continues (SIGCONT)", f"kill -CONT {frozen.upsd_pid}")
        at(END_AT, "the faults are over", "true")
        # A UPS whose fault has ended is read again within a restart or two; on a loaded
        # machine that may take past END_AT, so the samples are taken once each is read again
        # (or after a minute more, when the check below then names the one that was not).
        # One gauge that every reading has: timestamp() drops the name, and series of
        # several gauges would then collide.
        selector = "|".join(GAUGE_NAMES)
        wait_until = time.time() + 60
        while time.time() < wait_until:
            latest = {}
            for series in cls.api("/api/v1/query",
                                  query='timestamp(battery_charge{job="voltkeeper"})'
                                  )["result"]:
                name = cls.fault_of(series["metric"])
                latest[name] = max(latest.get(name, 0.0), float(series["value"][1]) - cls.t0)
            if all(latest.get(f.name, 0.0) > f.blind[1] for f in FAULTS[:3]):
                break
            time.sleep(2)
        print(f"readings again for every ended fault at {time.time() - cls.t0:.0f} s",
              file=sys.stderr)
        cls.t_end = time.time()

        cls.hang = cls.sh("cat /srv/hang-check").split()
        cls.restarts = {f.name: cls.sh(f"systemctl show -p NRestarts --value voltkeeper@{f.name}")
                        .strip() for f in FAULTS}
        window = int(cls.t_end - cls.t0) + 1
        cls.alerts = cls.api("/api/v1/query", query=f"ALERTS[{window + 120}s]",
                             time=f"{cls.t_end:.3f}")["result"]
        cls.samples = cls.api("/api/v1/query",
                              query=f'{{__name__=~"{selector}",job="voltkeeper"}}[{window + 60}s]',
                              time=f"{cls.t_end:.3f}")["result"]
        cls.sh(f"ip netns del {REMOTE}; ip netns del {SITE}")
        cls.wall = time.monotonic() - cls.started

    # --- what Prometheus stored -------------------------------------------------------------

    @classmethod
    def fault_of(cls, labels):
        by_port = {f"127.0.0.1:{f.port}": f.name for f in FAULTS}
        return labels.get("ups") or by_port.get(labels.get("instance"))

    @classmethod
    def first_alerts(cls, name, state="firing"):
        """alertname -> seconds from T0 to the first evaluation that found it in state, for
        the UPS name; negative when it was so before the faults started."""
        out = {}
        for series in cls.alerts:
            labels = series["metric"]
            if labels.get("alertstate") != state or cls.fault_of(labels) != name:
                continue
            first = min(float(t) for t, _ in series["values"]) - cls.t0
            alert = labels["alertname"]
            out[alert] = min(out.get(alert, first), first)
        return out

    @classmethod
    def bad_samples(cls, fault):
        """(invented, stale): samples from T0 on whose value the UPS never reported, and
        samples stored while upsc could not answer, later than the last readings the service
        may still serve. Each as (gauge, seconds from T0, value)."""
        invented, stale = [], []
        start, end = fault.blind
        for series in cls.samples:
            labels = series["metric"]
            if cls.fault_of(labels) != fault.name:
                continue
            gauge = labels["__name__"]
            for t, value in series["values"]:
                at, value = float(t) - cls.t0, float(value)
                if at < 0:
                    continue
                if value not in fault.allowed[gauge]:
                    invented.append((gauge, round(at, 1), value))
                elif start + LAST_READINGS < at < end:
                    stale.append((gauge, round(at, 1), value))
        return invented, stale

    @classmethod
    def table(cls):
        rows = ["| scenario | first alert | seconds from fault | other alerts | invented samples |",
                "|---|---|---|---|---|"]
        for f in FAULTS:
            fired = {a: s for a, s in cls.first_alerts(f.name).items() if s >= 0}
            first = min(fired, key=fired.get) if fired else None
            others = [f"{a} ({fired[a]:.0f} s"
                      + (", after the fault)" if fired[a] > f.blind[1] else ")")
                      for a in sorted(fired, key=fired.get) if a != first]
            pending = sorted(set(cls.first_alerts(f.name, "pending")) - set(fired))
            others += [f"{a} pending only" for a in pending]
            invented, stale = cls.bad_samples(f)
            bad = f"{len(invented) + len(stale)}"
            if invented or stale:
                bad += f" ({len(invented)} never reported, {len(stale)} stale)"
            when = "-"
            if first:
                when = f"{fired[first]:.0f}"
                if fired[first] > f.blind[1]:
                    when += f" (after the fault ended at {f.blind[1]})"
            rows.append(f"| {f.text} | {first or 'none'} | {when} | "
                        f"{', '.join(others) or '-'} | {bad} |")
        rows.append("")
        rows.append(f"Restarts during the run: "
                    + ", ".join(f"voltkeeper@{n} {r}" for n, r in cls.restarts.items())
                    + f". Boot, set-up and two scrapes {cls.warm:.0f} s,"
                    f" faults {cls.t_end - cls.t0:.0f} s, whole run {cls.wall:.0f} s.")
        if cls.hang:
            rc, a, b = cls.hang
            rows.append(f"upsc by hand behind the partition: status {rc} after "
                        f"{float(b) - float(a):.1f} s (124: still hanging when timeout ended it)")
        return "\n".join(rows)

    # --- the assertions ---------------------------------------------------------------------

    def test_upsc_hangs_behind_the_partition_without_the_kill(self):
        rc, a, b = self.hang
        self.assertEqual(rc, "124", "upsc ended by itself behind the partition")
        self.assertGreater(float(b) - float(a), 15)

    def test_partition_during_power_cut_alerts_within_two_minutes(self):
        fired = self.first_alerts("cut")
        self.assertTrue(fired, "no alert fired for the partition")
        self.assertLessEqual(min(fired.values()), PARTITION_ALERT_WITHIN, fired)

    def test_every_fault_alerts_before_it_ends(self):
        for f in FAULTS:
            with self.subTest(f.name):
                fired = self.first_alerts(f.name)
                self.assertTrue(fired, f"no alert fired for {f.text}")
                self.assertGreaterEqual(min(fired.values()), 0,
                                        f"{f.name}: an alert fired before the fault: {fired}")
                self.assertLessEqual(min(fired.values()), f.blind[1], fired)

    def test_only_the_alerts_for_an_unreadable_ups_fire_while_upsc_cannot_answer(self):
        # Anything else would be judged from readings nobody took: zeros or stale values.
        for f in FAULTS:
            with self.subTest(f.name):
                during = {a for a, s in self.first_alerts(f.name).items()
                          if f.blind[0] <= s <= f.blind[1]}
                self.assertLessEqual(during, UNREADABLE_ALERTS)

    def test_no_stored_reading_that_upsc_did_not_give(self):
        for f in FAULTS:
            with self.subTest(f.name):
                invented, stale = self.bad_samples(f)
                self.assertEqual(invented, [], "values the UPS never reported")
                self.assertEqual(stale, [], f"readings older than {LAST_READINGS} s served"
                                            " while upsc could not answer")

    def test_readings_were_stored_before_and_after_each_fault(self):
        # Without readings around the faults the checks above would pass on nothing.
        for f in FAULTS[:3]:
            with self.subTest(f.name):
                times = [float(t) - self.t0 for s in self.samples
                         if self.fault_of(s["metric"]) == f.name for t, _ in s["values"]]
                self.assertTrue(any(t < LAST_READINGS for t in times), "none before")
                self.assertTrue(any(t > f.blind[1] for t in times), "none after")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1].endswith(".deb"):
        os.environ["VOLTKEEPER_DEB"] = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
