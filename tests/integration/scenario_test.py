"""Days in the life of a UPS, replayed through real NUT (dummy-ups, upsd, upsc) into the built
service, while a real Prometheus that loads every contrib/*.rules.yml scrapes it and evaluates
the rules every second.

The scenario files under scenarios/ hold status sequences modelled on what real drivers
report. From each file's steps the test knows when each alert's condition held (the power off,
a low battery, ...); it checks that each such condition made its alert go pending, then fire
with the right labels within the stated bound, that every alert resolved within the bound once
the condition ended, and that nothing else went even pending. It prints each alert's times.

Beside that service, a second one reads the same simulated UPS with VOLTKEEPER_EXTRA_READINGS=1
(the status flags, the battery runtime, ups_info), scraped as a second target of the same job:
each test checks that its flags followed ups.status step by step and that its alerts, judged by
the flags and the runtime, came as the readings say. The first service's checks are those of a
service without the setting.

Each test also keeps, among the artifacts (VOLTKEEPER_ARTIFACTS), the measured times and what
Prometheus stored, as promtool input series sampled every 5 s (the service's poll period): the
inputs of the scenario tests in contrib/voltkeeper.rules.test.yml.
"""

import json
import os
import subprocess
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
    "UpsReplaceBattery": "warning",
    "UpsRuntimeLow": "critical",
}

# The words of ups.status that the service with the extra readings exports as flags.
FLAGS = ("OL", "OB", "LB", "HB", "RB", "CHRG", "DISCHRG", "BYPASS", "CAL", "OFF", "OVER", "TRIM",
         "BOOST", "FSD", "ALARM", "TEST")
# A status the UPS reports for this long is one that the flags must have shown: the driver
# shows it within 1 s, and a poll comes every 5 s.
SEEN_WITHIN = 7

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

# With the extra readings the rules also see the runtime.
EXTRA_CONDITIONS = dict(CONDITIONS, UpsRuntimeLow=lambda r: on_battery(r) and "battery.runtime" in r and (
    0 < float(r["battery.runtime"]) < 300))
# A runtime under 5 minutes held for less than this may pass before UpsRuntimeLow fires: its
# 15 s `for:`, a poll and a scrape.
RUNTIME_LOW_FIRES_AFTER = 25
# ... and a worn battery, whose alert goes pending but fires only after its 10 min, longer than
# any scenario (promtool checks the delay).
PENDING_ONLY = {"UpsReplaceBattery": lambda r: "RB" in words(r["ups.status"])}


class Interval:
    """One stretch of time in which an alert's condition held; end None while it lasts."""

    def __init__(self, name, start, end=None, start_what="", end_what=""):
        self.name, self.start, self.end = name, start, end
        self.start_what, self.end_what = start_what, end_what


def condition_intervals(initial, steps, until=None, conditions=CONDITIONS):
    """The intervals of every condition over a replay's steps, the readings accumulating from
    initial. Intervals still open at the end close at until (when given)."""
    readings = dict(initial)
    held = {}
    out = []
    for step in steps:
        readings.update(step.readings)
        for name, condition in conditions.items():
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


def flag_set(status):
    return frozenset(w for w in words(status) if w in FLAGS)


def status_runs(initial, steps, start, end):
    """The flags of each status the UPS reported from start to end (monotonic times), with the
    seconds it held: [(flags, seconds)], a status that repeats the one before merged into it."""
    marks = [(start, initial["ups.status"])]
    status = initial["ups.status"]
    for step in steps:
        status = step.readings.get("ups.status", status)
        marks.append((min(max(step.at, start), end), status))
    runs = []
    for k, (at, status) in enumerate(marks):
        until = marks[k + 1][0] if k + 1 < len(marks) else end
        if until <= at:
            continue
        if runs and runs[-1][0] == flag_set(status):
            runs[-1][1] += until - at
        else:
            runs.append([flag_set(status), until - at])
    return [tuple(r) for r in runs]


def follows(seen, runs):
    """Whether the states seen, in order and without repeats, are the runs' states with only
    runs shorter than SEEN_WITHIN missing (a state seen may span a short run it hid)."""
    memo = {}

    def match(i, j):
        if (i, j) not in memo:
            if i == len(runs):
                memo[i, j] = j == len(seen)
            else:
                state, held = runs[i]
                memo[i, j] = ((j < len(seen) and seen[j] == state and match(i + 1, j + 1))
                              or (j > 0 and seen[j - 1] == state and match(i + 1, j))
                              or (held < SEEN_WITHIN and match(i + 1, j)))
        return memo[i, j]

    return match(0, 0)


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
    def start_stack(self, supervised=False, upsc=harness.UPSC, **nut):
        """Prometheus, the simulated UPS, and two services reading it: self.service without the
        extra readings at self.target, self.extra with them at self.extra_target."""
        port, extra_port = harness.free_ports(2)
        self.target = "127.0.0.1:%d" % port
        self.extra_target = "127.0.0.1:%d" % extra_port
        self.unix_offset = time.time() - time.monotonic()
        self.sim = self.started(harness.NutSim(self.tmp, **nut))
        self.mark("simulated UPS ready at " + self.sim.ups)
        if supervised:
            self.service = self.started(harness.Supervised(self.tmp, self.sim.ups, port, upsc))
            self.extra = self.started(harness.Supervised(self.tmp, self.sim.ups, extra_port, upsc,
                                                         name="voltkeeper-extra", extra_readings=True))
        else:
            self.service = self.started(harness.Service(self.tmp, self.sim.ups, port=port, upsc=upsc))
            self.extra = self.started(harness.Service(self.tmp, self.sim.ups, port=extra_port, upsc=upsc,
                                                      name="voltkeeper-extra", extra_readings=True))

        # Prometheus starts once both services serve a poll's readings. A scrape before that,
        # refused or answered without a UPS gauge, would count towards VoltkeeperDown or
        # UpsUnreadable, and on a loaded machine starting NUT can take longer than the 5 s
        # Prometheus takes to its first scrape of a new target.
        def polled(service):
            def probe():
                _, _, body = harness.http_get(service.url, "/metrics")
                values = harness.parse_text(body.decode())[0]
                return bool(set(values) & set(harness.GAUGES.values())), sorted(values)
            return probe

        for service in (self.service, self.extra):
            wait_until("a UPS gauge at port %d" % service.port, polled(service), 30)
        self.prom = self.started(harness.Prometheus(
            self.tmp, harness.prometheus_config([self.target, self.extra_target])))

        def target_up():
            targets = self.prom.api("targets")["activeTargets"]
            return len(targets) == 2 and all(t["health"] == "up" for t in targets), targets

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
            got = {r["metric"]["__name__"]: float(r["value"][1]) for r in result
                   if r["metric"]["instance"] == self.target}
            return got == want, got

        wait_until("the first readings in Prometheus", probe, 30)
        flags = flag_set(readings["ups.status"])

        def extra_probe():
            result = self.prom.query('ups_status_flag{job="voltkeeper",instance="%s"}' % self.extra_target)
            got = {r["metric"]["flag"] for r in result if r["value"][1] == "1"}
            return len(result) == len(FLAGS) and got == flags, result

        wait_until("the first flags in Prometheus", extra_probe, 30)
        self.ingested = time.monotonic()
        self.mark("first readings ingested")

    def stored_status_codes(self, since):
        samples = self.prom.samples('ups_status{job="voltkeeper",instance="%s"}' % self.target,
                                    time.monotonic() - since + 2)
        return without_repeats(v for _, v in samples.get("ups_status", []))

    def check_flags(self, initial, steps, start, end):
        """Checks that the flags Prometheus stored for the extra target between start and end
        (monotonic) followed ups.status: all sixteen at every scrape, 1 for each word of the
        status and 0 for the others, the states in the order the UPS reported them and none
        missing that it held for SEEN_WITHIN or more. Prints and returns the states seen."""
        series = self.prom.series_samples('ups_status_flag{job="voltkeeper",instance="%s"}' % self.extra_target,
                                          time.monotonic() - start + 2)
        by_time = {}
        for labels, samples in series:
            for t, v in samples:
                if start + self.unix_offset <= t <= end + self.unix_offset:
                    by_time.setdefault(t, {})[labels["flag"]] = v
        self.assertTrue(by_time, "no flags stored")
        seen = []
        for t in sorted(by_time):
            flags = by_time[t]
            self.assertEqual(sorted(flags), sorted(FLAGS), "the flags scraped at +%.1f s" % (t - start - self.unix_offset))
            self.assertLessEqual(set(flags.values()), {0.0, 1.0})
            state = frozenset(f for f, v in flags.items() if v == 1)
            if not seen or seen[-1] != state:
                seen.append(state)
        runs = status_runs(initial, steps, start, end)
        show = lambda states: " / ".join(" ".join(sorted(s)) or "-" for s in states)
        self.assertTrue(follows(seen, runs), "flags seen: %s; statuses reported: %s" % (
            show(seen), " / ".join("%s (%.0f s)" % (" ".join(sorted(s)) or "-", held) for s, held in runs)))
        print("  flags: %s (%d scrapes)" % (show(seen), len(by_time)), flush=True)
        return [sorted(s) for s in seen]

    def check_alerts(self, intervals, begin, tolerated=(), target=None, pending_only=()):
        """Checks the episodes the watch saw for a target (default: the service without the
        extra readings) against the intervals; prints and returns the measured times, in
        seconds from each interval's start and end. An episode of an alert that a tolerated
        interval names, seen within it, may come or not; if it comes it must resolve within the
        bound of the interval's end. One that a pending_only interval names must not fire, and
        must resolve once the interval ends."""
        target = target or self.target
        episodes = [e for e in self.watch.snapshot() if e.labels.get("instance") == target]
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
        for interval in pending_only:
            for episode in [e for e in episodes if e.name == interval.name and id(e) not in used
                            and interval.start <= e.seen and (interval.end is None or e.seen < interval.end + 10)]:
                used.add(id(episode))
                self.assertIsNone(episode.firing, "%s fired after %s" % (interval.name, interval.start_what))
                if interval.end is not None:
                    self.assertIsNotNone(episode.resolved, "%s still pending after %s" % (interval.name, interval.end_what))
                line = "%s (pending only): pending after %.1f s after %s" % (
                    interval.name, episode.seen - interval.start, interval.start_what)
                figures.append({"alert": interval.name, "condition": interval.start_what,
                                "pending_after": round(episode.seen - interval.start, 1), "firing_after": None})
                lines.append(line)
        unexpected = [e for e in episodes if id(e) not in used]
        self.assertEqual(unexpected, [], "alerts that no condition explains")
        for episode in episodes:
            self.assertEqual(episode.labels, {"alertname": episode.name, "severity": SEVERITY[episode.name],
                                              "job": "voltkeeper", "instance": target})
        who = "" if target == self.target else "with the extra readings: "
        for line in lines or ["no alert pending or firing"]:
            print("  " + who + line, flush=True)
        return figures

    def check_extra_alerts(self, intervals, begin, pending_only=(), tolerated=()):
        """check_alerts for the target with the extra readings; also checks that no episode
        belongs to a third target."""
        figures = self.check_alerts(intervals, begin, tolerated, self.extra_target, pending_only)
        self.assertEqual([e for e in self.watch.snapshot()
                          if e.labels.get("instance") not in (self.target, self.extra_target)], [])
        return figures

    def all_resolved(self, episodes):
        """Every episode resolved, but for a pending-only alert that has not fired."""
        return all(e.resolved or (e.name in PENDING_ONLY and not e.firing) for e in episodes)

    def save_artifacts(self, name, begin, figures, extra_figures=None):
        """Keeps the measured times and the stored series among the artifacts: promtool input
        series, one sample per 5 s (the poll's pace) up to now, from two before begin; those of
        the target with the extra readings as NAME-extra, its flags and runtime included."""
        now = time.monotonic()
        samples = self.prom.samples('{job="voltkeeper",instance="%s",__name__=~"%s|up"}'
                                    % (self.target, "|".join(harness.GAUGES.values())), now - begin + 40)
        count = int((now - begin) // 5) + 3
        moments = [now + self.unix_offset - 5 * (count - 1 - k) for k in range(count)]
        with open(harness.artifact_path(name + ".series.yml"), "w") as f:
            f.write("# %s as Prometheus stored it, one sample per 5 s, the first two before the first step\n"
                    % name)
            for metric in ["up"] + list(harness.GAUGES.values()):
                if metric in samples:
                    f.write("      - series: '%s{job=\"voltkeeper\",instance=\"%s\"}'\n" % (metric, name))
                    f.write("        values: '%s'\n" % promtool_values(samples[metric], moments))
        extra = self.prom.series_samples('{job="voltkeeper",instance="%s",__name__=~"%s|up|ups_status_flag|battery_runtime_seconds"}'
                                         % (self.extra_target, "|".join(harness.GAUGES.values())), now - begin + 40)
        with open(harness.artifact_path(name + "-extra.series.yml"), "w") as f:
            f.write("# %s with the extra readings, as Prometheus stored it, one sample per 5 s\n" % name)
            for labels, series in sorted(extra, key=lambda e: (e[0]["__name__"], e[0].get("flag", ""))):
                flag = ',flag="%s"' % labels["flag"] if "flag" in labels else ""
                f.write("      - series: '%s{job=\"voltkeeper\",instance=\"%s-extra\"%s}'\n"
                        % (labels["__name__"], name, flag))
                f.write("        values: '%s'\n" % promtool_values(series, moments))
        with open(harness.artifact_path(name + ".json"), "w") as f:
            json.dump(figures, f, indent=1)
        if extra_figures is not None:
            with open(harness.artifact_path(name + "-extra.json"), "w") as f:
                json.dump(extra_figures, f, indent=1)

    def run_replay(self, name, expect_codes=None, conditions=CONDITIONS):
        """Plays a scenario file from its first block to its end and checks the alerts (those
        of the service without the extra readings judged by conditions), and the flags."""
        path = scenario(name)
        initial = harness.read_first_block(path)
        self.start_stack(scenario=path)
        first_code = harness.STATUS_CODES.get(initial["ups.status"])
        self.wait_ingested(initial, first_code)
        replay = self.sim.replay(path)
        begin = time.monotonic()
        steps = replay.wait(600)
        self.mark("scenario played: %d steps" % len(steps))
        intervals = condition_intervals(initial, steps, conditions=conditions)
        # Whatever was still active when the last step came must clear within the bound.
        self.watch.wait_for("every alert to resolve", self.all_resolved, RESOLVES_WITHIN)
        self.watch.stop()
        figures = self.check_alerts(intervals, begin)
        extra = condition_intervals(initial, steps, conditions=EXTRA_CONDITIONS)
        short = [i for i in extra if i.name == "UpsRuntimeLow" and i.end is not None
                 and i.end - i.start < RUNTIME_LOW_FIRES_AFTER]
        extra_figures = self.check_extra_alerts([i for i in extra if i not in short], begin,
                                                condition_intervals(initial, steps, conditions=PENDING_ONLY), short)
        self.check_flags(initial, steps, self.ingested, time.monotonic())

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
        # The one with the extra readings: the same, and the runtime where the UPS reports it.
        self.check_extra_gauges(final, values)
        self.save_artifacts(name, begin, figures, extra_figures)
        return figures

    def check_extra_gauges(self, final, values):
        """The service with the extra readings exports the twelve as the other does (values), and
        the battery runtime at the last reading where the UPS reports one."""
        extra = self.extra.gauges()
        self.assertEqual({g: extra.get(g) for g in harness.GAUGES.values()},
                         {g: values.get(g) for g in harness.GAUGES.values()})
        self.assertEqual(extra.get("battery_runtime_seconds"),
                         float(final["battery.runtime"]) if "battery.runtime" in final else None)
        self.assertNotIn("battery_runtime_seconds", values)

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

    def test_power_cut_stale_voltage(self):
        # "OB DISCHRG" while the input voltage stays at a stale 230 V: without the flags the
        # rules see no cut (the charge's course is left alone while the mains reads present);
        # with them OB shows it.
        self.run_replay("power-cut-stale-voltage", conditions={
            name: condition for name, condition in CONDITIONS.items() if name != "UpsOnBattery"})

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
        voltages = self.prom.samples('input_voltage{job="voltkeeper",instance="%s"}' % self.target,
                                     QUIET_SECONDS)["input_voltage"]
        self.assertGreaterEqual(len({v for _, v in voltages}), 4, "the sequence did not play")
        self.assertEqual(set(self.service.gauges()) & set(harness.GAUGES.values()), set(harness.GAUGES.values()))
        print("  quiet day: %d s, %d distinct input voltages, no alert pending or firing"
              % (QUIET_SECONDS, len({v for _, v in voltages})), flush=True)
        # With the extra readings: the flags of the statuses the sequence holds, each seen, and
        # the runtime.
        with open(scenario("quiet-day")) as f:
            statuses = {flag_set(line.split(": ", 1)[1]) for line in f.read().splitlines()
                        if line.startswith("ups.status: ")}
        flags = self.prom.series_samples('ups_status_flag{job="voltkeeper",instance="%s"}' % self.extra_target,
                                         QUIET_SECONDS)
        by_time = {}
        for labels, samples in flags:
            for t, v in samples:
                by_time.setdefault(t, set())
                if v == 1:
                    by_time[t].add(labels["flag"])
        self.assertEqual({frozenset(f) for f in by_time.values()}, statuses)
        self.assertIn("battery_runtime_seconds", self.extra.gauges())
        self.save_artifacts("quiet-day", begin, [], [])

    def test_identity_and_readings_that_come_and_go(self):
        # The UPS names itself in Latin-1 ("Caf\xe9") with quotes and backslashes in its model,
        # which NUT does not pass through (its drivers and upsd drop bytes above 0x7F): upsc's
        # output is taken from real NUT and given that byte by a wrapper. ups_info carries it as
        # U+FFFD, escaped as the text format wants, and every scrape succeeds. Then the runtime
        # and the input frequency go from the UPS's readings and come back: their gauges follow,
        # the twelve stay, and no alert comes on either service.
        wrapper = os.path.join(self.tmp, "upsc-latin1")
        with open(wrapper, "w") as f:
            f.write("#!/bin/bash\nset -o pipefail\n%s \"$@\" | sed 's/{e9}/\\xe9/g'\n" % harness.UPSC)
        os.chmod(wrapper, 0o755)
        readings = dict(harness.READINGS, **{
            "ups.mfr": '"Soci{e9}t{e9} \\"Volt\\" & Fils"', "ups.model": '"Caf{e9} \\"Pro\\" 9"',
            "ups.serial": "AS1234", "battery.runtime": "1500", "input.frequency": "50.1"})
        self.start_stack(upsc=wrapper, readings=readings)
        self.wait_ingested(harness.READINGS, 3)
        begin = time.monotonic()

        # What ups_info should say: upsc's own values, invalid UTF-8 replaced.
        answer = dict(line.split(b": ", 1) for line in subprocess.run(
            [wrapper, self.sim.ups], stdin=subprocess.DEVNULL, capture_output=True, timeout=10,
            check=True).stdout.splitlines())
        self.assertIn(b"\xe9", answer[b"device.model"])
        want = {"ups_name": self.sim.ups}
        for label, variables in (("mfr", (b"device.mfr", b"ups.mfr")), ("model", (b"device.model", b"ups.model")),
                                 ("serial", (b"device.serial", b"ups.serial")), ("driver", (b"driver.name",)),
                                 ("driver_version", (b"driver.version",))):
            value = next((answer[v] for v in variables if v in answer), None)
            if value is not None:
                want[label] = value.decode("utf-8", "replace")
        self.assertIn("\ufffd", want["model"])
        info_selector = 'ups_info{job="voltkeeper",instance="%s"}' % self.extra_target

        def info():
            got = [{k: v for k, v in r["metric"].items() if k not in ("__name__", "job", "instance")}
                   for r in self.prom.query(info_selector)]
            return got == [want], got

        wait_until("ups_info in Prometheus", info, 30)
        body = self.extra.scrape()
        self.assertIn('model="%s"' % want["model"].replace("\\", "\\\\").replace('"', '\\"'), body)
        harness.promtool_check_metrics(self, body)
        self.assertNotIn("ups_info", self.service.scrape())
        self.mark("ups_info: %r" % want)

        extra_selector = '{job="voltkeeper",instance="%s",__name__=~"battery_runtime_seconds|input_frequency_hertz"}' % (
            self.extra_target)

        def optional(values):
            def probe():
                got = {r["metric"]["__name__"]: float(r["value"][1]) for r in self.prom.query(extra_selector)}
                exported = {k: v for k, v in self.extra.gauges().items()
                            if k in ("battery_runtime_seconds", "input_frequency_hertz")}
                return got == values and exported == values, (got, exported)
            return probe

        wait_until("the runtime and the frequency", optional(
            {"battery_runtime_seconds": 1500, "input_frequency_hertz": 50.1}), 30)
        self.sim.set(battery_runtime='""', input_frequency='""')
        wait_until("the runtime and the frequency gone", optional({}), 30)
        self.mark("runtime and frequency gone")
        time.sleep(6)
        self.sim.set(battery_runtime="1420", input_frequency="49.9")
        wait_until("the runtime and the frequency back", optional(
            {"battery_runtime_seconds": 1420, "input_frequency_hertz": 49.9}), 30)
        self.mark("runtime and frequency back")
        # Long enough for UpsGaugeMissing and UpsUnreadable to go pending, had they a reason.
        time.sleep(10)
        self.watch.stop()
        self.assertEqual(self.watch.episodes, [], "alerts while readings came and went")
        for target, service in ((self.target, self.service), (self.extra_target, self.extra)):
            self.assertEqual(set(service.gauges()) & set(harness.GAUGES.values()), set(harness.GAUGES.values()))
            up = self.prom.samples('up{job="voltkeeper",instance="%s"}' % target,
                                   time.monotonic() - begin)["up"]
            self.assertEqual({v for _, v in up}, {1.0}, "a failed scrape of " + target)
        print("  ups_info with U+FFFD and escapes scraped %d times; runtime and frequency went and came back; "
              "no alert" % len(up), flush=True)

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
        extra_exits = wait_until("the service with the extra readings to end", lambda: (
            [e for e in self.extra.exits if e[0] > gone] or False, self.extra.exits), 15)
        extra_ended = extra_exits[0][0]
        self.assertEqual(extra_exits[0][1], 1)

        # Restarted every RestartSec=, it ends at once while nothing answers; the down alert fires.
        self.watch.wait_for("VoltkeeperDown to fire", lambda eps: len([
            e for e in eps if e.name == "VoltkeeperDown" and e.firing]) == 2, 150)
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

        def all_eleven(service=self.service):
            if not service.running():
                return False, "not running"
            try:
                status, _, body = harness.http_get(service.url, "/metrics")
            except OSError as e:
                return False, e
            values = harness.parse_text(body.decode())[0]
            gauges = {g for g in harness.GAUGES.values() if g in values}
            return (gauges == numbers
                    and values["input_voltage"] == float(back_initial["input.voltage"])), gauges

        wait_until("the eleven number gauges with the return's readings", all_eleven, 60)
        readable = time.monotonic()
        self.mark("service up again, the eleven number gauges exported")
        wait_until("the eleven with the extra readings", lambda: all_eleven(self.extra), 60)
        extra_readable = time.monotonic()
        self.watch.wait_for("VoltkeeperDown to resolve", lambda eps: all(
            e.resolved for e in eps if e.name == "VoltkeeperDown"), RESOLVES_WITHIN)
        back_steps = back_replay.wait(600)
        self.watch.wait_for("every alert to resolve", self.all_resolved, RESOLVES_WITHIN)
        self.watch.stop()
        # Still all eleven: a restart that met upsd's WAIT answer must not have withdrawn any.
        ok, gauges = all_eleven()
        self.assertTrue(ok, gauges)
        ok, gauges = all_eleven(self.extra)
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

        # With the extra readings: the runtime also fires under 5 minutes; the flags went with
        # the service and are back with the eleven ("OL CHRG LB" on line power is no alert).
        intervals = condition_intervals(initial, steps, until=(extra_ended, "service ended"),
                                        conditions=EXTRA_CONDITIONS)
        intervals.append(Interval("VoltkeeperDown", extra_ended, back, "service ended", "driver back"))
        intervals += condition_intervals(final_readings(initial, steps), back_steps, conditions=EXTRA_CONDITIONS)
        unreadable = Interval("UpsUnreadable", gone, extra_readable, "driver stopped", "gauges back")
        extra_figures = self.check_extra_alerts(intervals, begin, tolerated=[unreadable])
        self.check_flags(initial, steps, self.ingested, extra_ended)
        self.check_flags(back_initial, back_steps, extra_readable, time.monotonic())

        up = self.prom.samples('up{job="voltkeeper",instance="%s"}' % self.target, time.monotonic() - begin + 5)["up"]
        gone_unix, back_unix = gone + self.unix_offset, back + self.unix_offset
        last_good = max(t for t, v in up if v == 1 and t < back_unix)
        next_good = min(t for t, v in up if v == 1 and t > last_good and t > gone_unix)
        failed = sum(1 for t, v in up if v == 0)
        starts = len([s for s in self.service.starts if s > gone])
        print("  scrape gap: %.1f s without a good scrape (last %.1f s after the driver stopped, next %.1f s"
              " after it started again), %d failed scrapes; the service was started %d times meanwhile"
              % (next_good - last_good, last_good - gone_unix, next_good - back_unix, failed, starts), flush=True)
        figures.append({"scrape_gap": round(next_good - last_good, 1), "failed_scrapes": failed, "starts": starts})
        self.save_artifacts("exhaustion", begin, figures, extra_figures)


if __name__ == "__main__":
    harness.require("prometheus", harness.UPSC, "/lib/nut/upsd", "/lib/nut/dummy-ups")
    harness.main()
