"""Days in the life of a UPS, replayed through real NUT (dummy-ups, upsd, upsc) into the built
service, while a real Prometheus that loads every contrib/*.rules.yml scrapes it and evaluates
the rules every second.

The scenario files under scenarios/ hold status sequences modelled on what real drivers
report. From each file's steps the test knows when each alert's condition held (the power off,
a low battery, ...); it checks that each such condition made its alert go pending, then fire
with the right labels within the stated bound, that every alert resolved within the bound once
the condition ended, and that nothing else went even pending. It prints each alert's times.

Each test also keeps, among the artifacts (VOLTKEEPER_ARTIFACTS), the measured times and what
Prometheus stored, as promtool input series sampled every 5 s (the service's poll period): the
inputs of the scenario tests in contrib/voltkeeper.rules.test.yml.
"""

import json
import time

import harness
from harness import wait_until

# Bounds, in seconds, from the start of a condition to its alert firing...
FIRES_WITHIN = {"UpsOnBattery": 90, "UpsLowBattery": 60}
FIRES_WITHIN_OTHERWISE = 90
# ... and from its end to the alert being gone.
RESOLVES_WITHIN = 90

SEVERITY = {
    "UpsOnBattery": "warning",
    "UpsBatteryChargeLow": "warning",
    "UpsLowBattery": "critical",
    "UpsOverload": "critical",
    "UpsInputVoltageOutOfRange": "warning",
    "VoltkeeperDown": "critical",
    "UpsUnreadable": "warning",
}

GAUGE_SELECTOR = '{job="voltkeeper",__name__=~"%s"}' % "|".join(harness.GAUGES.values())

# How long the quiet day is watched: longer than every `for:` and window of the fast rules.
QUIET_SECONDS = 150


def scenario(name):
    return harness.source_path("scenarios", name + ".seq")


def words(status):
    return status.split()


def on_battery(readings):
    return "OL" not in words(readings["ups.status"])


# What each alert means, judged on the readings the UPS reports at one step.
CONDITIONS = {
    "UpsOnBattery": on_battery,
    "UpsLowBattery": lambda r: on_battery(r) and "LB" in words(r["ups.status"]),
    "UpsBatteryChargeLow": lambda r: on_battery(r) and float(r["battery.charge"]) < 50,
    "UpsOverload": lambda r: "OVER" in words(r["ups.status"]) or float(r["ups.load"]) > 100,
    "UpsInputVoltageOutOfRange": lambda r: not on_battery(r) and "input.voltage" in r and abs(
        float(r["input.voltage"]) / float(r["input.voltage.nominal"]) - 1) > 0.1,
}


class Interval:
    """One stretch of time in which an alert's condition held; end None while it lasts."""

    def __init__(self, name, start, end=None, start_what="", end_what=""):
        self.name, self.start, self.end = name, start, end
        self.start_what, self.end_what = start_what, end_what


def condition_intervals(initial, steps, until=None):
    """The intervals of every condition over a replay's steps, the readings accumulating from
    initial. Intervals still open at the end close at until (when given)."""
    readings = dict(initial)
    held = {}
    out = []
    for step in steps:
        readings.update(step.readings)
        for name, condition in CONDITIONS.items():
            now = condition(readings)
            if now and name not in held:
                held[name] = Interval(name, step.at, start_what="step %d (%s)" % (step.number, readings["ups.status"]))
                out.append(held[name])
            elif not now and name in held:
                interval = held.pop(name)
                interval.end, interval.end_what = step.at, "step %d (%s)" % (step.number, readings["ups.status"])
    if until is not None:
        for interval in held.values():
            interval.end = until[0]
            interval.end_what = until[1]
    return out


def status_codes(initial_code, initial, steps):
    """The ups_status values the service should show over the steps, repeats removed: a
    single-word status sets its code, any other keeps the code before it (none, initial_code
    None, until a single word comes)."""
    codes = [initial_code]
    status = initial["ups.status"]
    for step in steps:
        status = step.readings.get("ups.status", status)
        codes.append(harness.STATUS_CODES.get(status, codes[-1]))
    return without_repeats(c for c in codes if c is not None)


def final_readings(initial, steps):
    """The readings after every step, starting from initial."""
    readings = dict(initial)
    for step in steps:
        readings.update(step.readings)
    return readings


def without_repeats(values):
    out = []
    for v in values:
        if not out or out[-1] != v:
            out.append(v)
    return out


def promtool_values(samples, moments, fresh=1.5):
    """A series' values at the given moments, written in promtool's notation: the latest
    sample within `fresh` seconds before each moment, "stale" where the series just vanished,
    "_" while it stays away; runs of one value as "VxN"."""
    tokens = []
    i = 0
    last = None
    for t in moments:
        while i < len(samples) and samples[i][0] <= t:
            last = samples[i]
            i += 1
        if last is not None and t - last[0] <= fresh:
            tokens.append("%g" % last[1])
        elif tokens and tokens[-1] not in ("stale", "_"):
            tokens.append("stale")
        else:
            tokens.append("_")
    runs = []
    for token in tokens:
        if runs and runs[-1][0] == token:
            runs[-1][1] += 1
        else:
            runs.append([token, 1])
    # "VxN" is V then N repeats of it, but "_xN" is N missing samples.
    return " ".join(v if n == 1 else "%sx%d" % (v, n if v == "_" else n - 1) for v, n in runs)


class ScenarioTest(harness.StackTest):
    def start_stack(self, supervised=False, **nut):
        port = harness.free_port()
        self.target = "127.0.0.1:%d" % port
        self.unix_offset = time.time() - time.monotonic()
        # Prometheus scrapes a new target only about 5 s after it starts, so it starts first.
        self.prom = self.started(harness.Prometheus(self.tmp, harness.prometheus_config(self.target)))
        self.sim = self.started(harness.NutSim(self.tmp, **nut))
        self.mark("simulated UPS ready at " + self.sim.ups)
        if supervised:
            self.service = self.started(harness.Supervised(self.tmp, self.sim.ups, port))
        else:
            self.service = self.started(harness.Service(self.tmp, self.sim.ups, port=port))

        def target_up():
            targets = self.prom.api("targets")["activeTargets"]
            return len(targets) == 1 and targets[0]["health"] == "up", targets

        wait_until("the target to be up", target_up, 30)
        self.watch = self.started(harness.AlertWatch(self.prom))
        self.mark("Prometheus scrapes the service")

    def wait_ingested(self, readings, code):
        """Waits until Prometheus holds the twelve gauges at these readings, ups_status at code
        (None: no ups_status, as before the first single-word status)."""
        want = {harness.GAUGES[k]: float(v) for k, v in readings.items() if k in harness.GAUGES and k != "ups.status"}
        if code is not None:
            want["ups_status"] = float(code)

        def probe():
            result = self.prom.query(GAUGE_SELECTOR)
            got = {r["metric"]["__name__"]: float(r["value"][1]) for r in result}
            return got == want, got

        wait_until("the first readings in Prometheus", probe, 30)
        self.mark("first readings ingested")

    def stored_status_codes(self, since):
        samples = self.prom.samples('ups_status{job="voltkeeper"}', time.monotonic() - since + 2)
        return without_repeats(v for _, v in samples.get("ups_status", []))

    def check_alerts(self, intervals, begin, tolerated=()):
        """Checks the episodes the watch saw against the intervals; prints and returns the
        measured times, in seconds from each interval's start and end. An episode of an alert
        that a tolerated interval names, seen within it, may come or not; if it comes it must
        resolve within the bound of the interval's end."""
        episodes = self.watch.snapshot()
        lines, figures = [], []
        used = set()
        for interval in intervals:
            bound = FIRES_WITHIN.get(interval.name, FIRES_WITHIN_OTHERWISE)
            mine = [e for e in episodes if e.name == interval.name and id(e) not in used
                    and e.seen >= interval.start and (interval.end is None or e.seen < interval.end + 10)]
            self.assertTrue(mine, "%s never went pending after %s at +%.1f s; episodes: %r"
                            % (interval.name, interval.start_what, interval.start - begin, episodes))
            episode = mine[0]
            used.add(id(episode))
            self.assertIsNotNone(episode.firing, "%s did not fire after %s" % (interval.name, interval.start_what))
            self.assertIsNotNone(episode.pending, "%s fired without being pending first" % interval.name)
            self.assertLessEqual(episode.pending, episode.firing)
            fired = episode.firing - interval.start
            self.assertLessEqual(fired, bound, "%s fired %.1f s after %s" % (interval.name, fired, interval.start_what))
            figure = {"alert": interval.name, "condition": interval.start_what,
                      "pending_after": round(episode.pending - interval.start, 1),
                      "firing_after": round(fired, 1)}
            line = "%s: %s at +%.1f s; pending after %.1f s, firing after %.1f s" % (
                interval.name, interval.start_what, interval.start - begin, episode.pending - interval.start, fired)
            if interval.end is not None:
                self.assertIsNotNone(episode.resolved, "%s still active after %s" % (interval.name, interval.end_what))
                resolved = episode.resolved - interval.end
                self.assertLessEqual(resolved, RESOLVES_WITHIN,
                                     "%s resolved %.1f s after %s" % (interval.name, resolved, interval.end_what))
                figure.update(ended=interval.end_what, resolved_after=round(resolved, 1))
                line += "; %s at +%.1f s, resolved after %.1f s" % (interval.end_what, interval.end - begin, resolved)
            figures.append(figure)
            lines.append(line)
        for interval in tolerated:
            for episode in [e for e in episodes if e.name == interval.name and id(e) not in used
                            and interval.start <= e.seen < interval.end + 10]:
                used.add(id(episode))
                self.assertIsNotNone(episode.resolved, "%s still active after %s" % (interval.name, interval.end_what))
                resolved = episode.resolved - interval.end
                self.assertLessEqual(resolved, RESOLVES_WITHIN,
                                     "%s resolved %.1f s after %s" % (interval.name, resolved, interval.end_what))
                line = "%s (may come): seen %.1f s after %s, %s, resolved %.1f s after %s" % (
                    interval.name, episode.seen - interval.start, interval.start_what,
                    "firing after %.1f s" % (episode.firing - interval.start) if episode.firing else "pending only",
                    resolved, interval.end_what)
                figures.append({"alert": interval.name, "condition": interval.start_what,
                                "seen_after": round(episode.seen - interval.start, 1),
                                "firing_after": episode.firing and round(episode.firing - interval.start, 1),
                                "ended": interval.end_what, "resolved_after": round(resolved, 1)})
                lines.append(line)
        unexpected = [e for e in episodes if id(e) not in used]
        self.assertEqual(unexpected, [], "alerts that no condition explains")
        for episode in episodes:
            self.assertEqual(episode.labels, {"alertname": episode.name, "severity": SEVERITY[episode.name],
                                              "job": "voltkeeper", "instance": self.target})
        for line in lines or ["no alert pending or firing"]:
            print("  " + line, flush=True)
        return figures

    def save_artifacts(self, name, begin, figures):
        """Keeps the measured times and the stored series among the artifacts: promtool input
        series, one sample per 5 s (the poll's pace) up to now, from two before begin."""
        now = time.monotonic()
        samples = self.prom.samples('{job="voltkeeper",__name__=~"%s|up"}' % "|".join(harness.GAUGES.values()),
                                    now - begin + 40)
        count = int((now - begin) // 5) + 3
        moments = [now + self.unix_offset - 5 * (count - 1 - k) for k in range(count)]
        with open(harness.artifact_path(name + ".series.yml"), "w") as f:
            f.write("# %s as Prometheus stored it, one sample per 5 s, the first two before the first step\n"
                    % name)
            for metric in ["up"] + list(harness.GAUGES.values()):
                if metric in samples:
                    f.write("      - series: '%s{job=\"voltkeeper\",instance=\"%s\"}'\n" % (metric, name))
                    f.write("        values: '%s'\n" % promtool_values(samples[metric], moments))
        with open(harness.artifact_path(name + ".json"), "w") as f:
            json.dump(figures, f, indent=1)

    def run_replay(self, name, expect_codes=None):
        """Plays a scenario file from its first block to its end and checks the alerts."""
        path = scenario(name)
        initial = harness.read_first_block(path)
        self.start_stack(scenario=path)
        first_code = harness.STATUS_CODES.get(initial["ups.status"])
        self.wait_ingested(initial, first_code)
        replay = self.sim.replay(path)
        begin = time.monotonic()
        steps = replay.wait(600)
        self.mark("scenario played: %d steps" % len(steps))
        intervals = condition_intervals(initial, steps)
        # Whatever was still active when the last step came must clear within the bound.
        self.watch.wait_for("every alert to resolve", lambda eps: all(e.resolved for e in eps), RESOLVES_WITHIN)
        self.watch.stop()
        figures = self.check_alerts(intervals, begin)

        # The service shows the single-word codes and keeps them through combined statuses.
        codes = self.stored_status_codes(begin - 5)
        self.assertEqual(codes, expect_codes or status_codes(first_code, initial, steps))

        # Every gauge the UPS reports is still exported, at the last step's readings; those
        # of variables it never reports went at the first poll.
        final = final_readings(initial, steps)
        values = self.service.gauges()
        for var, gauge in harness.GAUGES.items():
            if var not in final:
                self.assertNotIn(gauge, values)
            elif var != "ups.status":
                self.assertEqual(values.get(gauge), float(final[var]), gauge)
        self.save_artifacts(name, begin, figures)
        return figures

    def test_power_cut(self):
        self.run_replay("power-cut")

    def test_power_cut_residual_voltage(self):
        self.run_replay("power-cut-residual")

    def test_power_cut_no_voltage(self):
        # Only the charge shows the cut; the gauges of the variables this UPS never reports
        # are not missed.
        self.run_replay("power-cut-no-voltage")

    def test_brownout(self):
        self.run_replay("brownout")

    def test_worn_battery_overload(self):
        self.run_replay("worn-battery-overload")

    def test_single_words(self):
        # OB stays 4 through "OL CHRG" until "OL"; LB stays 6 likewise.
        self.run_replay("single-words", expect_codes=[3, 4, 3, 4, 6, 3])

    def test_calibration(self):
        # "OL CHRG" from the first poll on: no code until a plain "OL".
        self.run_replay("calibration", expect_codes=[3])

    def test_quiet_day(self):
        # The driver loops through this sequence by itself, as long as the test watches.
        self.start_stack(sequence=scenario("quiet-day"))
        begin = time.monotonic()
        deadline = begin + QUIET_SECONDS
        while time.monotonic() < deadline:
            self.assertEqual(self.watch.snapshot(), [], "an alert on a quiet day")
            time.sleep(1)
        self.watch.stop()
        self.assertEqual(self.watch.episodes, [])
        voltages = self.prom.samples('input_voltage{job="voltkeeper"}', QUIET_SECONDS)["input_voltage"]
        self.assertGreaterEqual(len({v for _, v in voltages}), 4, "the sequence did not play")
        self.assertEqual(set(self.service.gauges()) & set(harness.GAUGES.values()), set(harness.GAUGES.values()))
        print("  quiet day: %d s, %d distinct input voltages, no alert pending or firing"
              % (QUIET_SECONDS, len({v for _, v in voltages})), flush=True)
        self.save_artifacts("quiet-day", begin, [])

    def test_exhaustion(self):
        path = scenario("exhaustion")
        initial = harness.read_first_block(path)
        self.start_stack(supervised=True, scenario=path)
        self.wait_ingested(initial, 3)
        replay = self.sim.replay(path)
        begin = time.monotonic()
        steps = replay.wait(600)

        # The UPS is off: its driver has gone, so upsd answers "Driver not connected", upsc
        # fails and the service ends with status 1.
        self.sim.stop_driver()
        gone = time.monotonic()
        self.mark("driver stopped")
        exits = wait_until("the service to end", lambda: (
            [e for e in self.service.exits if e[0] > gone] or False, self.service.exits), 15)
        ended = exits[0][0]
        self.assertEqual(exits[0][1], 1)
        self.assertIn('level=fatal msg="exit status 1"', self.service.log())
        self.mark("service ended with status 1 %.1f s after the driver stopped" % (ended - gone))

        # Restarted every RestartSec=, it ends at once while nothing answers; the down alert fires.
        self.watch.wait_for("VoltkeeperDown to fire", lambda eps: [
            e for e in eps if e.name == "VoltkeeperDown" and e.firing], 150)
        self.mark("VoltkeeperDown firing")

        # The mains returns: the UPS starts again, then its driver.
        back_replay = self.sim.replay(scenario("exhaustion-return"))
        wait_until("the return's first readings", lambda: (bool(back_replay.steps), None), 10)
        self.sim.start_driver()
        back = time.monotonic()
        self.mark("driver started again")
        back_initial = harness.read_first_block(scenario("exhaustion-return"))

        # The return reports combined statuses only ("OL CHRG LB", "OL CHRG"), so the restarted
        # service has no ups_status: the eleven number gauges.
        numbers = {g for g in harness.GAUGES.values() if g != "ups_status"}

        def all_eleven():
            if not self.service.running():
                return False, "not running"
            try:
                status, _, body = harness.http_get(self.service.url, "/metrics")
            except OSError as e:
                return False, e
            values = harness.parse_text(body.decode())[0]
            gauges = {g for g in harness.GAUGES.values() if g in values}
            return (gauges == numbers
                    and values["input_voltage"] == float(back_initial["input.voltage"])), gauges

        wait_until("the eleven number gauges with the return's readings", all_eleven, 60)
        readable = time.monotonic()
        self.mark("service up again, the eleven number gauges exported")
        self.watch.wait_for("VoltkeeperDown to resolve", lambda eps: all(
            e.resolved for e in eps if e.name == "VoltkeeperDown"), RESOLVES_WITHIN)
        back_steps = back_replay.wait(600)
        self.watch.wait_for("every alert to resolve", lambda eps: all(e.resolved for e in eps), RESOLVES_WITHIN)
        self.watch.stop()
        # Still all eleven: a restart that met upsd's WAIT answer must not have withdrawn any.
        ok, gauges = all_eleven()
        self.assertTrue(ok, gauges)

        # Without data the UPS alerts resolve when the service ends; the down alert spans the
        # time nothing answered, up to the driver's return.
        intervals = condition_intervals(initial, steps, until=(ended, "service ended"))
        intervals.append(Interval("VoltkeeperDown", ended, back, "service ended", "driver back"))
        intervals += condition_intervals(final_readings(initial, steps), back_steps)
        # From the driver's stop until the gauges are back, a scrape may reach a restarted
        # service before it ends, or meet upsd's WAIT after the return: UpsUnreadable may go
        # pending, or fire.
        unreadable = Interval("UpsUnreadable", gone, readable, "driver stopped", "gauges back")
        figures = self.check_alerts(intervals, begin, tolerated=[unreadable])

        up = self.prom.samples('up{job="voltkeeper"}', time.monotonic() - begin + 5)["up"]
        gone_unix, back_unix = gone + self.unix_offset, back + self.unix_offset
        last_good = max(t for t, v in up if v == 1 and t < back_unix)
        next_good = min(t for t, v in up if v == 1 and t > last_good and t > gone_unix)
        failed = sum(1 for t, v in up if v == 0)
        starts = len([s for s in self.service.starts if s > gone])
        print("  scrape gap: %.1f s without a good scrape (last %.1f s after the driver stopped, next %.1f s"
              " after it started again), %d failed scrapes; the service was started %d times meanwhile"
              % (next_good - last_good, last_good - gone_unix, next_good - back_unix, failed, starts), flush=True)
        figures.append({"scrape_gap": round(next_good - last_good, 1), "failed_scrapes": failed, "starts": starts})
        self.save_artifacts("exhaustion", begin, figures)


if __name__ == "__main__":
    harness.require("prometheus", harness.UPSC, "/lib/nut/upsd", "/lib/nut/dummy-ups")
    harness.main()
