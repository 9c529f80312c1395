"""The demo as a person runs it: scripts/demo, with its real Prometheus on loopback, then
`scripts/demo replay power-cut` from another terminal. Headless Chromium loads Prometheus's
alerts page during the replay until the rendered page shows the power-loss alert firing for the
demo's service; the page and a screenshot are kept among the artifacts."""

import os
import re
import signal
import subprocess
import threading
import time

import harness
from harness import wait_until

# The replay cuts the power 10 s in and restores it 90 s in; at the demo's 15 s scrapes the
# alert fires 40 to 66 s after the cut, and clears up to 36 s after the power returns.
FIRING_WITHIN = 100


def firing_on_page(dom, alertname, instance):
    """True when the rendered alerts page shows alertname firing for instance: its rule's
    header in the firing colour, and an active alert of that instance in state firing."""
    start = dom.find("<b>%s</b>" % alertname)
    if start < 0:
        return False
    header = dom.rfind("<tr", 0, start)
    if "alert-danger" not in dom[header:start]:
        return False
    end = dom.find("alert_header", start)
    section = dom[start:end if end > 0 else len(dom)]
    for row in section.split("<tr")[1:]:
        if ('instance="%s"' % instance) in row and re.search(r'state_indicator[^>]*>\s*firing\s*<', row):
            return True
    return False


def recorded_pids(env_file):
    """The single pids (NAME_PID=N lines) an env file records."""
    with open(env_file) as f:
        pairs = [line.rstrip("\n").split("=", 1) for line in f if "=" in line]
    return [int(v) for k, v in pairs if k.endswith("_PID") and v.isdigit()]


def alive(pid):
    """True while pid runs; a zombie, left to an init that may never reap it, has ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


class Output:
    """Collects a process's output lines in the background."""

    def __init__(self, proc):
        self.lines = []
        self._thread = threading.Thread(target=self._read, args=(proc,), daemon=True)
        self._thread.start()

    def _read(self, proc):
        for line in proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def text(self):
        return "\n".join(self.lines)


class DemoTest(harness.StackTest):
    def run_script(self, env, *args):
        proc = subprocess.Popen([harness.source_path("scripts", "demo"), *args], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: (harness.stop_process(proc), proc.stdout.close()))
        return proc, Output(proc)

    def test_power_cut_fires_on_the_alerts_page(self):
        chromium = harness.find_chromium()
        if chromium is None:
            self.skipTest("chromium is not installed (VOLTKEEPER_CHROMIUM names another browser)")
        port, prometheus_port = harness.free_ports(2)
        demo_dir = os.path.join(self.tmp, "demo")
        env = dict(os.environ, VOLTKEEPER_DEMO_PORT=str(port), VOLTKEEPER_DEMO_DIR=demo_dir,
                   VOLTKEEPER_DEMO_PROMETHEUS_PORT=str(prometheus_port),
                   VOLTKEEPER_DEMO_BINARY=os.environ["VOLTKEEPER_BINARY"])
        demo, output = self.run_script(env)
        wait_until("the demo to be ready", lambda: (
            "Press Ctrl-C to stop." in output.lines or demo.poll() is not None, output.text()), 60)
        self.assertIsNone(demo.poll(), output.text())
        self.mark("demo ready")
        text = output.text()
        prometheus = "http://127.0.0.1:%d" % prometheus_port
        self.assertIn("console page  %s/consoles/voltkeeper.html" % prometheus, text)
        self.assertIn("alerts        %s/classic/alerts" % prometheus, text)
        replay_command = re.search(r"^    (.*scripts/demo replay power-cut)$", text, re.M).group(1)
        self.assertIn("VOLTKEEPER_DEMO_PORT=%d" % port, replay_command)
        pids = recorded_pids(os.path.join(demo_dir, "demo.env")) + recorded_pids(
            os.path.join(demo_dir, "nut", "nut-sim.env"))
        self.assertEqual(len(pids), 4, "service, Prometheus, driver and upsd")
        status, _, page = harness.http_get(prometheus, "/consoles/voltkeeper.html")
        self.assertEqual(status, 200, page[-500:])

        replay, replay_output = self.run_script(env, "replay", "power-cut")
        started = time.monotonic()
        browser = harness.Chromium(chromium, self.tmp)
        instance = "127.0.0.1:%d" % port
        url = prometheus + "/classic/alerts"
        deadline = started + FIRING_WITHIN
        dom = ""
        while not firing_on_page(dom, "UpsOnBattery", instance):
            self.assertLess(time.monotonic(), deadline, "UpsOnBattery not shown firing on %s within %d s of the "
                            "replay's start; replay: %s" % (url, FIRING_WITHIN, replay_output.text()))
            self.assertIsNone(replay.poll(), "the replay ended: " + replay_output.text())
            time.sleep(1)
            dom = browser.dump_dom(url, budget_ms=2000)
        self.mark("alerts page shows UpsOnBattery firing, %.1f s into the replay" % (time.monotonic() - started))
        with open(harness.artifact_path("demo-alerts.html"), "w", encoding="utf-8") as f:
            f.write(dom)
        browser.screenshot(url, harness.artifact_path("demo-alerts.png"), budget_ms=2000)

        # Ctrl-C (here SIGINT to the script) stops the service, Prometheus and the simulated UPS.
        harness.stop_process(replay)
        demo.send_signal(signal.SIGINT)
        self.assertEqual(demo.wait(30), 130)
        self.assertEqual([pid for pid in pids if alive(pid)], [], "still running after the demo stopped")
        self.assertFalse(os.path.exists(os.path.join(demo_dir, "demo.env")))


if __name__ == "__main__":
    harness.require("prometheus", harness.UPSC, "/lib/nut/upsd", "/lib/nut/dummy-ups", "curl")
    harness.main()
