"""The service polling a simulated UPS through real NUT (dummy-ups, upsd) and the real upsc."""

import re
import subprocess
import time

import harness
from harness import READINGS, expected_gauges, wait_until

# The service polls every 5 s and the driver re-reads its .dev file within 1 s; a change must
# show within one pause, one driver pass and one upsc run, with room for a loaded machine.
CHANGE_TIMEOUT = 12


class NutTest(harness.StackTest):
    def start_stack(self, readings=READINGS):
        self.sim = self.started(harness.NutSim(self.tmp, readings))
        self.mark("simulated UPS ready at " + self.sim.ups)
        self.service = self.started(harness.Service(self.tmp, self.sim.ups))
        self.mark("service answering on port %d" % self.service.port)

    def wait_for_gauges(self, what, readings):
        """Waits until the twelve UPS gauges of a scrape are exactly those of readings (and
        no withdrawn gauge is exported); returns the body of that scrape."""
        want = expected_gauges(readings)

        def probe():
            body = self.service.scrape()
            values = harness.parse_text(body)[0]
            got = {name: values[name] for name in harness.GAUGES.values() if name in values}
            return got == want, got

        wait_until(what, probe, CHANGE_TIMEOUT)
        self.mark(what)
        return self.service.scrape()

    def test_values_follow_the_ups(self):
        self.start_stack()
        body = self.wait_for_gauges("all twelve readings exported", READINGS)
        harness.promtool_check_metrics(self, body)
        for name in harness.GAUGES.values():
            self.assertIn("# TYPE %s gauge\n" % name, body)

        changed = dict(READINGS)
        changed.update({"battery.charge": "64.5", "ups.load": "41", "ups.status": "OB"})
        self.sim.set(battery_charge="64.5", ups_load="41", ups_status="OB")
        body = self.wait_for_gauges("changed readings and status OB (4) exported", changed)
        harness.promtool_check_metrics(self, body)

        # The same body through gzip.
        gz = self.service.scrape({"Accept-Encoding": "gzip"})
        harness.promtool_check_metrics(self, gz)
        self.assertEqual(harness.parse_text(gz)[0]["battery_charge"], 64.5)

    def test_missing_variable_withdraws_its_gauge_for_good(self):
        self.start_stack()
        self.wait_for_gauges("all twelve readings exported", READINGS)

        gone = dict(READINGS, **{"battery.packs": '""'})
        self.sim.set(battery_packs='""')
        body = self.wait_for_gauges("battery_pack withdrawn, the rest kept", gone)
        harness.promtool_check_metrics(self, body)
        self.assertNotIn("battery_pack", harness.parse_text(body)[2])

        # The variable returns: the poll that reads the new charge also reads battery.packs
        # again, and must not bring the gauge back.
        self.sim.set(battery_packs="3", battery_charge="55")
        body = self.wait_for_gauges("battery_pack still absent after battery.packs returned",
                                    dict(gone, **{"battery.charge": "55"}))
        self.assertNotIn("battery_pack", harness.parse_text(body)[1])
        harness.promtool_check_metrics(self, body)

    def test_driver_restart_keeps_every_gauge(self):
        # For about 0.9 s after a driver starts upsd answers "Driver not connected", then for
        # about 1.6 s "ups.status: WAIT" alone, then the readings. The restart is timed from
        # the service's own upsc runs so that one falls in the middle of the WAIT answer.
        self.start_stack()
        self.wait_for_gauges("all twelve readings exported", READINGS)
        pid = self.service.proc.pid
        for attempt in range(1, 4):
            first, second = harness.new_children(pid, 2, 15)
            due = second + (second - first)
            time.sleep(max(0.0, due - 1.7 - time.monotonic()))
            self.sim.stop_driver()
            self.sim.start_driver()
            started = time.monotonic()
            run = harness.new_children(pid, 1, 10)[0]
            answer = subprocess.run([harness.UPSC, self.sim.ups], stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=10).stdout
            self.mark("attempt %d: driver started, upsc run %.2f s later, upsd answered %r"
                      % (attempt, run - started, answer[:40]))
            self.assertIsNone(self.service.proc.poll(), "the service ended: its run met the driver's absence")
            if answer == "ups.status: WAIT\n":
                break
            self.wait_for_gauges("all twelve readings exported", READINGS)
        else:
            self.fail("no upsc run of the service landed in upsd's WAIT answer in 3 attempts")
        # Once the next run has started, the WAIT run's output has certainly been applied.
        harness.new_children(pid, 1, 10)
        exported = set(self.service.gauges()) & set(harness.GAUGES.values())
        self.assertEqual(exported, set(harness.GAUGES.values()), "gauges withdrawn by the WAIT answer")
        self.wait_for_gauges("all twelve readings exported after the WAIT answer", READINGS)

    def test_failing_upsc_ends_the_service(self):
        self.start_stack()
        self.wait_for_gauges("all twelve readings exported", READINGS)

        self.sim.stop_upsd()
        self.mark("upsd stopped")
        wait_until("the service to end", lambda: (self.service.proc.poll() is not None, None),
                   CHANGE_TIMEOUT)
        self.mark("service ended with %d" % self.service.proc.returncode)
        self.assertEqual(self.service.proc.returncode, 1)

        # upsc's own messages on its standard error never reach the service's log.
        lines = self.service.log().splitlines()
        stamp = r'time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)"'
        source = r'source="[^"/]+:\d+"'
        patterns = [
            stamp + r' level=info msg="Starting Voltkeeper on ups %s" ' % re.escape(self.sim.ups) + source,
            stamp + r' level=info msg="Voltkeeper started on port %d" ' % self.service.port + source,
            stamp + r' level=fatal msg="exit status 1" ' + source,
        ]
        self.assertEqual(len(lines), 3, lines)
        for pattern, line in zip(patterns, lines):
            self.assertRegex(line, "^" + pattern + "$")


if __name__ == "__main__":
    harness.require("promtool", harness.UPSC, "/lib/nut/upsd", "/lib/nut/dummy-ups")
    harness.main()
