"""A real Prometheus server scraping the service, in the text format and, with native
histograms enabled, in the delimited protobuf format; the alert rules from contrib/ run on
what it ingests."""

import harness
from harness import expected_gauges, wait_until

PROTOBUF = ("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited")
# What Prometheus sends when native histograms are enabled.
NATIVE_HISTOGRAM_ACCEPT = (
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
    "application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1")

# A low battery, so that the one alert without a delay fires as soon as the value is in.
READINGS = dict(harness.READINGS, **{"ups.status": "LB", "battery.charge": "42.5"})

# Series that Prometheus itself adds with the job's labels: per scrape, and per alert.
PROMETHEUS_SERIES = {"up", "scrape_duration_seconds", "scrape_samples_scraped",
                     "scrape_samples_post_metric_relabeling", "scrape_series_added",
                     "ALERTS", "ALERTS_FOR_STATE"}


class PrometheusTest(harness.StackTest):
    def run_scrapes(self, extra_args, labels=None):
        """Scrapes the service on a low battery until the alert fires, its target labelled
        with labels; checks the alert's texts name the UPS by the target's ups label, else by
        its instance, on the alerts page and in the API."""
        service_port = harness.free_port()
        instance = "127.0.0.1:%d" % service_port
        config = harness.prometheus_config(
            instance, rule_files=[harness.source_path("contrib", "voltkeeper.rules.yml")], labels=labels)
        # Prometheus scrapes a new target only about 5 s after it starts, so it starts first
        # and the UPS and the service come up meanwhile.
        prom = self.started(harness.Prometheus(self.tmp, config, extra_args))
        self.mark("Prometheus ready on port %d" % prom.port)
        sim = self.started(harness.NutSim(self.tmp, READINGS))
        self.mark("simulated UPS ready at " + sim.ups)
        service = self.started(harness.Service(self.tmp, sim.ups, port=service_port))
        self.mark("service answering")

        def target_up():
            targets = prom.api("targets")["activeTargets"]
            return (len(targets) == 1 and targets[0]["health"] == "up"
                    and targets[0]["lastError"] == ""), targets

        wait_until("the target to be up", target_up, 20)
        self.mark("target up")

        want = expected_gauges(READINGS)

        def ingested():
            result = prom.query('{job="voltkeeper",__name__=~"battery_.+|input_.+|output_.+|ups_.+"}')
            got = {s["metric"]["__name__"]: float(s["value"][1]) for s in result}
            return got == want, got

        wait_until("the twelve readings in Prometheus", ingested, 20)
        self.mark("readings ingested")

        # Everything the service exports arrives, whatever the format. The contrib rules'
        # recorded series keep the job label and appear once their group has run, which may
        # be before this query or after it; their names hold a colon, which no exported
        # family's does.
        names = harness.parse_text(service.scrape())[1]
        series = prom.api("series", **{"match[]": '{job="voltkeeper"}'})
        self.assertEqual({s["__name__"] for s in series if ":" not in s["__name__"]}
                         - PROMETHEUS_SERIES, names)

        def alert_firing():
            alerts = [a for a in prom.api("alerts")["alerts"]
                      if a["labels"]["alertname"] == "UpsLowBattery" and a["state"] == "firing"]
            return bool(alerts), alerts

        alerts = wait_until("UpsLowBattery to fire", alert_firing, 40)
        self.mark("UpsLowBattery firing")
        name = (labels or {}).get("ups")
        subject = "UPS %s (scraped at %s)" % (name, instance) if name else "The UPS behind " + instance
        summary = "UPS %s reports a low battery" % (name or instance)
        self.assertEqual(alerts[0]["annotations"], {
            "summary": summary,
            "description": subject + " is on battery and nearly empty (charge 42.5%): it will shut its load"
                           " down soon. First shut down what it feeds, cleanly and now, unless upsmon is doing"
                           " so already."})
        status, page = prom.get("/classic/alerts")
        self.assertEqual(status, 200)
        self.assertIn(summary, page)
        return prom, service

    def test_text_format(self):
        self.run_scrapes([])

    def test_protobuf_format(self):
        # The target labelled with its UPS's name, as voltkeeper-targets.yml labels it.
        prom, service = self.run_scrapes(["--enable-feature=native-histograms"], labels={"ups": "rack1"})
        with open(prom.log_path, encoding="utf-8", errors="replace") as f:
            self.assertIn("Experimental native histogram support enabled", f.read())
        # This is the answer Prometheus got: the delimited protobuf format.
        status, headers, _ = service.get("/metrics", {"Accept": NATIVE_HISTOGRAM_ACCEPT})
        self.assertEqual((status, headers["Content-Type"]), (200, PROTOBUF))


if __name__ == "__main__":
    harness.require("prometheus", harness.UPSC, "/lib/nut/upsd", "/lib/nut/dummy-ups")
    harness.main()
