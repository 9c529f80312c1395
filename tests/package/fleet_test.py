"""Twenty UPSes behind one upsd, one installed template instance each, found by a real
Prometheus through file_sd with the packaged rules, and scraped as well by vmagent, which
remote-writes to a victoria-metrics server. A power cut at one UPS fires its alert, which names
the UPS by its target's ups label on Prometheus's alerts page; the packaged console page and
dashboard choose and title that UPS by the same name. Prints the instances' memory and the
scrape duration p99 that Prometheus recorded (figures only: nothing here fails on them)."""

import glob
import json
import os
import re
import time

import installed
from installed import harness
from harness import wait_until
import consoles_test

COUNT = 20
CUT = "ups07"
# Each UPS distinct in every reading a mix-up would show in.
FLEET = {
    "ups%02d" % i: dict(harness.READINGS, **{
        "battery.charge": str(50 + i), "ups.load": str(10 + i), "input.voltage": str(220 + i)})
    for i in range(1, COUNT + 1)
}


def rule_files():
    return sorted(f for f in glob.glob(installed.example("voltkeeper.rules*.yml"))
                  if not f.endswith(".test.yml"))


def memory_kib(pid):
    """(RSS, PSS) of a process in KiB."""
    rss = pss = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


def p99(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]


class FleetTest(harness.StackTest):
    def test_fleet(self):
        ports = dict(zip(FLEET, harness.free_ports(COUNT)))
        # The targets file has the shape of the packaged example: one entry per UPS, each
        # labelled with its name (JSON is YAML too).
        with open(installed.example("voltkeeper-targets.yml")) as f:
            example = f.read()
        entries = re.findall(r"^- targets: \[.+\]\n  labels:\n((?:    .+\n)+)", example, re.M)
        self.assertEqual(len(entries), example.count("- targets:"), example)
        self.assertEqual({tuple(re.findall(r"^    (\w+):", e, re.M)) for e in entries}, {("ups",)}, example)
        targets = os.path.join(self.tmp, "voltkeeper-targets.json")
        with open(targets, "w") as f:
            json.dump([{"targets": ["127.0.0.1:%d" % ports[n]], "labels": {"ups": n}} for n in FLEET], f)
        scrape = f"""
scrape_configs:
  - job_name: voltkeeper
    file_sd_configs:
      - files: ['{targets}']
"""
        rules = rule_files()
        self.assertTrue(rules, "no rules among the examples")
        config = ("global: {scrape_interval: 1s, scrape_timeout: 1s, evaluation_interval: 1s}\n"
                  "rule_files: %s\n" % json.dumps(rules) + scrape)
        # Prometheus and vmagent take a few seconds to their first scrape: they start first,
        # and everything else comes up meanwhile.
        self.assertTrue(os.path.isdir(harness.CONSOLE_LIBRARIES), "no console libraries at " + harness.CONSOLE_LIBRARIES)
        prom = self.started(harness.Prometheus(self.tmp, config, consoles=installed.example("consoles")))
        vm = self.started(harness.VictoriaMetrics(self.tmp))
        self.started(harness.VmAgent(self.tmp, "global: {scrape_interval: 1s}\n" + scrape, vm.write_url))
        self.mark("Prometheus, victoria-metrics and vmagent ready")

        sim = self.started(harness.NutSim(self.tmp, fleet=FLEET))
        self.mark("%d simulated UPSes behind one upsd on port %s" % (COUNT, sim.env["NUT_SIM_PORT"]))
        services = {}
        template = installed.unit("voltkeeper@.service")
        for name in FLEET:
            named, path = installed.instance_file(self.tmp, name, {
                "VOLTKEEPER_UPS": sim.upses[name], "VOLTKEEPER_PORT": str(ports[name])})
            command = harness.unit_command(template, name, {named: path})
            services[name] = self.started(harness.Service(
                self.tmp, command=command, port=ports[name], name="voltkeeper@" + name))
        self.mark("%d instances answering" % COUNT)

        def all_up():
            active = prom.api("targets")["activeTargets"]
            up = sorted(t["labels"]["ups"] for t in active if t["health"] == "up" and not t["lastError"])
            return up == sorted(FLEET), "%d of %d up" % (len(up), len(active))

        wait_until("all %d targets up in Prometheus" % COUNT, all_up, 30)
        all_up_at = time.monotonic()
        self.mark("all targets up")

        def by_ups(server, query):
            return {s["metric"].get("ups"): float(s["value"][1]) for s in server.query(query)}

        want = {n: float(r["battery.charge"]) for n, r in FLEET.items()}
        wait_until("each instance's own battery_charge in Prometheus",
                   lambda: (by_ups(prom, 'battery_charge{job="voltkeeper"}') == want,) * 2, 20)
        want = {n: float(r["ups.load"]) for n, r in FLEET.items()}
        self.assertEqual(by_ups(prom, 'ups_load{job="voltkeeper"}'), want)
        self.mark("every instance has its own values")

        sim.set_for(CUT, ups_status="OB", input_voltage="0")
        self.mark("power cut at " + CUT)

        def firing():
            alerts = [a for a in prom.api("alerts")["alerts"] if a["state"] == "firing"]
            return any(a["labels"]["alertname"] == "UpsOnBattery" for a in alerts), alerts

        alerts = wait_until("UpsOnBattery to fire", firing, 90, interval=0.5)
        self.mark("UpsOnBattery firing")
        instance = "127.0.0.1:%d" % ports[CUT]
        self.assertEqual({a["labels"].get("ups") for a in alerts}, {CUT}, alerts)
        self.assertEqual({a["labels"]["instance"] for a in alerts}, {instance})
        self.check_named(prom, instance)

        want = {n: 4.0 if n == CUT else 3.0 for n in FLEET}
        wait_until("the 20 ups_status series in victoria-metrics",
                   lambda: (lambda got: (got == want, got))(by_ups(vm, 'ups_status{job="voltkeeper"}')), 30)
        self.mark("victoria-metrics holds all %d instances' ups_status" % COUNT)

        # By now each instance has answered some 70 scrapes, half of them from each scraper.
        rss = pss = 0
        for service in services.values():
            r, p = memory_kib(service.proc.pid)
            rss, pss = rss + r, pss + p
        # The scrapes since all targets were up: start-up, with twenty drivers and services
        # coming up at once, is not what a fleet runs like.
        window = int(time.monotonic() - all_up_at)
        samples = prom.query('scrape_duration_seconds{job="voltkeeper"}[%ds]' % window)
        durations = [float(v) for s in samples for _, v in s["values"]]
        print("fleet: %d instances: resident memory %.1f MiB together (RSS; PSS %.1f MiB), "
              "%.2f MiB each" % (COUNT, rss / 1024, pss / 1024, rss / 1024 / COUNT))
        print("fleet: Prometheus scrape duration p99 %.2f ms over %d scrapes (max %.2f ms)"
              % (1000 * p99(durations), len(durations), 1000 * max(durations)))

    def check_named(self, prom, instance):
        """The alert of the UPS at CUT, the console page and the dashboard name it by its ups
        label, and show its power cut."""
        summary = "UPS %s is on battery" % CUT
        alert = next(a for a in prom.api("alerts")["alerts"] if a["labels"]["alertname"] == "UpsOnBattery")
        self.assertEqual(alert["annotations"]["summary"], summary)
        self.assertTrue(alert["annotations"]["description"].startswith(
            "UPS %s (scraped at %s) has been running on battery" % (CUT, instance)), alert["annotations"])
        status, page = prom.get("/classic/alerts")
        self.assertEqual(status, 200)
        self.assertIn(summary, page)

        status, page = prom.get("/consoles/voltkeeper.html?ups=" + CUT)
        self.assertEqual(status, 200, page[-2000:])
        self.assertIn("<h1>UPS %s</h1>" % CUT, page)
        self.assertIn("scraped at " + instance, page)
        self.assertRegex(page, r'class="voltkeeper_power_cut"><a [^>]*>power cut now</a>')
        # Without a choice: the first UPS by name, and the list of all twenty by name.
        status, page = prom.get("/consoles/voltkeeper.html")
        self.assertEqual(status, 200, page[-2000:])
        self.assertIn("<h1>UPS %s</h1>" % min(FLEET), page)
        for name in FLEET:
            self.assertRegex(page, r'<a href="voltkeeper.html\?job=voltkeeper&amp;instance=[^"]+">%s</a>' % name)

        with open(installed.example("grafana/voltkeeper.json"), encoding="utf-8") as f:
            dashboard = json.load(f)
        variables, offers = consoles_test.dashboard_variables(
            self, dashboard, prom, {"job": "voltkeeper", "ups": CUT, "instance": instance})
        self.assertEqual(offers["ups"], set(FLEET))
        self.assertEqual(consoles_test.dashboard_title(dashboard, variables), "UPS " + CUT)
        answers = {title: prom.query(expr) for title, expr, instant
                   in consoles_test.panel_queries(dashboard["panels"], variables) if instant}
        self.assertEqual([float(r["value"][1]) for r in answers["Power"]], [1.0])
        self.assertEqual([float(r["value"][1]) for r in answers["Battery charge"]],
                         [float(FLEET[CUT]["battery.charge"])])
        self.mark("%r on the alerts page; console page and dashboard titled UPS %s, power cut" % (summary, CUT))


if __name__ == "__main__":
    harness.require("prometheus", "promtool", "vmagent", "victoria-metrics", harness.UPSC,
                    "/lib/nut/upsd", "/lib/nut/dummy-ups")
    installed.main()
