"""The installed binary run the way each installed unit's ExecStart line runs it, with the
settings of the packaged default file and of an instance file, against a simulated UPS
through real NUT; then scraped."""

import shutil

import installed
from installed import harness

READINGS = dict(harness.READINGS, **{"ups.status": "OB", "battery.charge": "64"})


class UnitsTest(harness.StackTest):
    def serve_and_scrape(self, command, port, name):
        self.assertEqual(command[0][0], installed.BINARY)
        service = self.started(harness.Service(self.tmp, command=command, port=port, name=name))
        want = harness.expected_gauges(READINGS)

        def probe():
            values = service.gauges()
            return {n: values.get(n) for n in want} == want, values

        harness.wait_until("the UPS's readings on port %d" % port, probe, 15)
        harness.promtool_check_metrics(self, service.scrape())
        self.mark(name + " serves the UPS")

    def test_packaged_settings_file(self):
        # As installed, every setting is commented out: the unit's own defaults apply.
        argv, _ = harness.unit_command(installed.unit("voltkeeper.service"))
        self.assertEqual(argv, [installed.BINARY, "-ups", "ups@localhost", "-port", "8100",
                                "-upsc", "/bin/upsc"])

        sim = self.started(harness.NutSim(self.tmp, READINGS))
        port = harness.free_port()
        settings = self.tmp + "/default"
        shutil.copy(installed.SETTINGS, settings)
        with open(settings, "a") as f:
            f.write(f"VOLTKEEPER_UPS={sim.ups}\nVOLTKEEPER_PORT={port}\n")
        command = harness.unit_command(installed.unit("voltkeeper.service"),
                                       files={installed.SETTINGS: settings})
        self.serve_and_scrape(command, port, "voltkeeper")

    def test_template_instance(self):
        # Without a VOLTKEEPER_UPS line, instance NAME serves the UPS NAME on the local upsd.
        named, path = installed.instance_file(self.tmp, "rack7", {"VOLTKEEPER_UPS": None})
        argv, _ = harness.unit_command(installed.unit("voltkeeper@.service"), "rack7", {named: path})
        self.assertEqual(argv[1:3], ["-ups", "rack7@localhost"])
        with self.assertRaises(AssertionError):  # an instance without its file does not start
            harness.unit_command(installed.unit("voltkeeper@.service"), "nofile")

        sim = self.started(harness.NutSim(self.tmp, READINGS))
        port = harness.free_port()
        named, path = installed.instance_file(self.tmp, "sim", {"VOLTKEEPER_UPS": sim.ups,
                                                                 "VOLTKEEPER_PORT": str(port)})
        command = harness.unit_command(installed.unit("voltkeeper@.service"), "sim", {named: path})
        self.serve_and_scrape(command, port, "voltkeeper@sim")


if __name__ == "__main__":
    harness.require(harness.UPSC, "/lib/nut/upsd", "/lib/nut/dummy-ups", "promtool")
    installed.main()
