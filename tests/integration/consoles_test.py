"""The console page (contrib/consoles) and the Grafana dashboard (contrib/grafana) against a real
Prometheus scraping the service on a simulated UPS during a power cut: every query either of
them makes returns data, the status words match the codes the service documents, both choose
and title the UPS by its target's ups label, else by its instance, and headless Chromium draws
the page with its graphs."""

import html.parser
import json
import os
import re
import subprocess
import time
import urllib.parse

import harness
from harness import wait_until

JOB = "voltkeeper"
# The target's ups label in the power cut, as voltkeeper-targets.yml labels a target.
UPS = "rack1"
# A power cut as UPSes commonly report it: a combined status, which leaves ups_status at the
# code before (3, Online), and no input voltage; the charge falls step by step meanwhile.
READINGS = dict(harness.READINGS, **{"battery.charge": "100"})
POWER_CUT = {"ups_status": "OB DISCHRG", "input_voltage": "0"}
FALLING_CHARGE = ("90", "80", "70")
# The graphs show the last minute, about all of this test's data, not the default hour.
TIME_RANGE = "#pctc" + urllib.parse.quote(json.dumps({"duration": 60, "endTime": 0}))

_STATUS_HELP = re.compile(r"^# HELP ups_status .*\((.*)\)$", re.M)


def status_words_from_help(body):
    """Code -> word from the help text of ups_status, "(0=Calibration, 1=SmartTrim, ...)"."""
    listing = _STATUS_HELP.search(body).group(1)
    return {int(code): word for code, word in (item.split("=") for item in listing.split(", "))}


def same_word(shown, documented):
    """"Smart trim (TRIM)" shows "SmartTrim": case, spaces and a bracketed flag aside."""
    return re.sub(r"\(.*\)|\s", "", shown).lower() == documented.lower()


class PageQueries(html.parser.HTMLParser):
    """Collects the queries of a rendered console page: the expression behind every value's link
    (a.prom_query_drilldown, g0.expr of its /classic/graph address) and every graph's data-expr,
    one list per graph."""

    def __init__(self):
        super().__init__()
        self.values, self.graphs = [], []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "a" and "prom_query_drilldown" in (attrs.get("class") or "").split():
            href = urllib.parse.urlsplit(attrs["href"])
            assert href.path.endswith("/classic/graph"), "link to %r" % attrs["href"]
            self.values.append(urllib.parse.parse_qs(href.query)["g0.expr"][0])
        elif "voltkeeper_graph" in (attrs.get("class") or "").split():
            self.graphs.append([])
        elif "data-expr" in attrs:
            self.graphs[-1].append(attrs["data-expr"])


class GraphContents(html.parser.HTMLParser):
    """Per div.voltkeeper_graph of a DOM that Chromium dumped: the tags and classes inside it."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "wbr"}

    def __init__(self):
        super().__init__()
        self.graphs, self._open = [], []  # _open: (depth, contents) of the graphs being read
        self._depth = 0

    def handle_starttag(self, tag, attrs):
        classes = (dict(attrs).get("class") or "").split()
        for _, contents in self._open:
            contents.update([tag, *("." + c for c in classes)])
        if "voltkeeper_graph" in classes:
            self.graphs.append(set())
            self._open.append((self._depth, self.graphs[-1]))
        if tag not in self.VOID:
            self._depth += 1

    def handle_endtag(self, tag):
        if tag in self.VOID:
            return
        self._depth -= 1
        while self._open and self._open[-1][0] >= self._depth:
            self._open.pop()


def substitute(text, values):
    """Grafana's $name and ${name} replaced by the variables' values; a name that is no variable
    (a label_replace's $1) stays as it is."""
    return re.sub(r"\$\{(\w+)\}|\$(\w+)", lambda m: values.get(m.group(1) or m.group(2), m.group(0)), text)


def variable_options(prom, query, regex):
    """The values Grafana offers for a Prometheus query variable: label_values(SELECTOR, LABEL)
    as the label's values among the selector's series; query_result(EXPR) as each result's
    line, name{label="value",...} value time, through the variable's regex (its first group)."""
    m = re.fullmatch(r"label_values\((.+),\s*(\w+)\)", query)
    if m:
        series = prom.api("series", **{"match[]": m.group(1)})
        lines = [s[m.group(2)] for s in series if m.group(2) in s]
    else:
        m = re.fullmatch(r"query_result\((.+)\)", query)
        assert m, "neither label_values nor query_result: %r" % query
        lines = []
        for r in prom.query(m.group(1)):
            labels = dict(r["metric"])
            name = labels.pop("__name__", "")
            lines.append("%s{%s} %s %d" % (name, ",".join('%s="%s"' % kv for kv in labels.items()),
                                           r["value"][1], float(r["value"][0]) * 1000))
    if not regex:
        return set(lines)
    pattern = re.compile(regex[1:regex.rindex("/")])
    return {m.group(1) if m.groups() else m.group(0) for m in map(pattern.search, lines) if m}


def dashboard_variables(testcase, dashboard, prom, wanted):
    """Sets the dashboard's query variables as Grafana would, in the order they are listed, each
    asked of Prometheus with the variables before it set. Checks that each offers the wanted
    value, and a hidden one (derived from those before it) that value alone; returns the values
    and what each offered."""
    chosen, offers = {}, {}
    for var in dashboard["templating"]["list"]:
        if var["type"] != "query":
            continue
        query = var["query"]["query"] if isinstance(var["query"], dict) else var["query"]
        offered = offers[var["name"]] = variable_options(prom, substitute(query, chosen), var.get("regex"))
        if var.get("hide") == 2:
            testcase.assertEqual(offered, {wanted[var["name"]]}, "variable %s: %s" % (var["name"], query))
        else:
            testcase.assertIn(wanted[var["name"]], offered, "variable %s: %s" % (var["name"], query))
        chosen[var["name"]] = wanted[var["name"]]
    return chosen, offers


def dashboard_title(dashboard, variables):
    """The heading above the panels: the first row's title, the variables set."""
    return substitute(next(p["title"] for p in dashboard["panels"] if p["type"] == "row"), variables)


def panel_queries(panels, variables):
    """(panel title, expr with the variables set, instant?) of every query, rows included."""
    for panel in panels:
        yield from panel_queries(panel.get("panels", []), variables)
        for target in panel.get("targets", []):
            yield panel["title"], substitute(target["expr"], variables), target.get("instant", False)


def range_query(prom, expr):
    """The series of a range query over the last minute at 1 s steps, as a graph asks."""
    now = time.time()
    return prom.api("query_range", query=expr, start="%.3f" % (now - 60), end="%.3f" % now, step="1")["result"]


class ConsolesTest(harness.StackTest):
    def start_power_cut(self, extra_readings=False, readings=READINGS):
        """Starts Prometheus (serving the console page), the simulated UPS and the service, its
        target labelled ups: UPS, lets Prometheus see the UPS on mains, then cuts the power
        with the charge falling, until the input voltage has read 0 for several seconds (with
        extra_readings the service runs with VOLTKEEPER_EXTRA_READINGS=1, and the input voltage
        stays, as on a UPS that reports a stale one; until OB has shown for several seconds).
        Returns (prom, service, instance)."""
        service_port = harness.free_port()
        config = harness.prometheus_config("127.0.0.1:%d" % service_port, rule_files=[], labels={"ups": UPS})
        # Prometheus scrapes a new target only about 5 s after it starts, so it starts first.
        prom = self.started(harness.Prometheus(self.tmp, config, consoles=True))
        sim = self.started(harness.NutSim(self.tmp, readings))
        service = self.started(harness.Service(self.tmp, sim.ups, port=service_port, extra_readings=extra_readings))
        instance = "127.0.0.1:%d" % service_port
        sel = '{job="%s",instance="%s"}' % (JOB, instance)
        self.mark("stack up: Prometheus on %d, service on %d" % (prom.port, service_port))

        def scraped(expr):
            return lambda: (bool(prom.query(expr)), expr)

        # Each phase lasts long enough for the page's 5 s steps to have one inside it.
        wait_until("6 s on mains", scraped("min_over_time(input_voltage%s[6s]) > 200 and count_over_time(input_voltage%s[6s]) >= 5" % (sel, sel)), 30)
        self.mark("on mains")
        cut = {"ups_status": POWER_CUT["ups_status"]} if extra_readings else POWER_CUT
        for step, charge in enumerate(FALLING_CHARGE):
            sim.set(**(cut if step == 0 else {}), battery_charge=charge)
            wait_until("charge %s" % charge, scraped("battery_charge%s == %s" % (sel, charge)), 15)
        if extra_readings:
            ob = 'ups_status_flag{job="%s",instance="%s",flag="OB"}' % (JOB, instance)
            wait_until("6 s of OB", scraped("min_over_time(%s[6s]) == 1 and count_over_time(%s[6s]) >= 5" % (ob, ob)), 20)
        else:
            wait_until("6 s of power cut", scraped("max_over_time(input_voltage%s[6s]) == 0" % sel), 20)
        self.mark("power cut seen, charge %s" % FALLING_CHARGE[-1])
        return prom, service, instance

    def test_every_query_returns_data(self):
        prom, service, instance = self.start_power_cut()
        documented = status_words_from_help(service.scrape())
        self.assertEqual(sorted(documented), list(range(12)))

        # The console page as Prometheus renders it, for the first (only) UPS of the job, by
        # its ups label, and chosen by it.
        status, page = prom.get("/consoles/voltkeeper.html")
        self.assertEqual(status, 200, page[-2000:])
        self.assertIn("<h1>UPS %s</h1>" % UPS, page)
        self.assertIn("scraped at %s" % instance, page)
        status, chosen = prom.get("/consoles/voltkeeper.html?ups=" + UPS)
        self.assertEqual(status, 200, chosen[-2000:])
        self.assertIn("<h1>UPS %s</h1>" % UPS, chosen)
        status, other = prom.get("/consoles/voltkeeper.html?ups=rack9")
        self.assertEqual(status, 200, other[-2000:])
        self.assertIn("is labelled <code>ups: rack9</code>", other)
        self.assertNotIn("<h1>UPS", other)
        self.assertIn("<strong>Online</strong> <small>(OL, 3)</small>", page)
        self.assertRegex(page, r'class="voltkeeper_power_cut"><a [^>]*>power cut now</a>')
        parsed = PageQueries()
        parsed.feed(page)
        # The parser found the links: the status and the power cut's history among them.
        self.assertTrue(any(e.startswith("ups_status{") for e in parsed.values), parsed.values)
        self.assertTrue(any("max_over_time(timestamp(" in e for e in parsed.values), parsed.values)
        self.assertEqual(len(parsed.graphs), 7)
        for expr in parsed.values:
            self.assertTrue(prom.query(expr), "console value query returned nothing: " + expr)
        for exprs in parsed.graphs:
            self.assertTrue(exprs)
            for expr in exprs:
                self.assertTrue(range_query(prom, expr), "console graph query returned nothing: " + expr)
        self.mark("console page: %d value and %d graph queries return data" %
                  (len(parsed.values), sum(map(len, parsed.graphs))))
        # A link on the page opens Prometheus's graph page.
        self.assertEqual(prom.get("/classic/graph?" + urllib.parse.urlencode({"g0.expr": parsed.values[0]}))[0], 200)

        # The page's status words, in the order of the codes.
        with open(harness.source_path("contrib", "consoles", "voltkeeper.html"), encoding="utf-8") as f:
            define = re.search(r'{{ define "voltkeeper_status_name" }}(.*?){{ end }}{{ end }}', f.read()).group(1)
        words = dict((int(code), word) for code, word in re.findall(r"eq \. (\d+)\.0 }}([^{]+){{", define))
        self.assertEqual(sorted(words), list(range(12)))
        for code, word in words.items():
            self.assertTrue(same_word(word, documented[code]), "console code %d: %r" % (code, word))

        # The dashboard, with Grafana's variables set for this UPS by its name.
        with open(harness.source_path("contrib", "grafana", "voltkeeper.json"), encoding="utf-8") as f:
            dashboard = json.load(f)
        variables, offers = dashboard_variables(self, dashboard, prom, {"job": JOB, "ups": UPS, "instance": instance})
        self.assertEqual(set(variables), {"job", "ups", "instance"})
        self.assertEqual(offers["ups"], {UPS})
        self.assertEqual(dashboard_title(dashboard, variables), "UPS " + UPS)
        queries = list(panel_queries(dashboard["panels"], variables))
        self.assertEqual({p["title"] for p in dashboard["panels"] if p["type"] not in ("text", "row")},
                         {q[0] for q in queries})
        for title, expr, instant in queries:
            got = prom.query(expr) if instant else range_query(prom, expr)
            self.assertTrue(got, "dashboard panel %r returned nothing: %s" % (title, expr))
        self.mark("dashboard: %d queries return data" % len(queries))

        # Every panel and query asks the data source that the variable names.
        for panel in dashboard["panels"]:
            for ds in [panel.get("datasource")] + [t.get("datasource") for t in panel.get("targets", [])]:
                if ds is not None:
                    self.assertEqual(ds, {"type": "prometheus", "uid": "${datasource}"}, panel["title"])
        status_panel = next(p for p in dashboard["panels"] if p["title"] == "Status")
        mapped = status_panel["fieldConfig"]["defaults"]["mappings"][0]["options"]
        self.assertEqual(sorted(map(int, mapped)), list(range(12)))
        for code, option in mapped.items():
            self.assertTrue(same_word(option["text"], documented[int(code)]), "dashboard code %s: %r" % (code, option))
        # Both say what the code cannot show.
        for text in ("combined status", "OB DISCHRG", "no single-word status has been seen"):
            self.assertIn(text, page)
            self.assertIn(text, json.dumps(dashboard))

    def test_extra_readings(self):
        # With the setting on, a cut whose input voltage stays at its normal reading: the page
        # and the dashboard show it from OB, with the flags set, the runtime and the model and
        # name; every query they make returns data.
        readings = dict(READINGS, **{"battery.runtime": "1200", "device.mfr": "ACME",
                                     "device.model": "Volt 1500", "device.serial": "AS1234"})
        prom, service, instance = self.start_power_cut(extra_readings=True, readings=readings)
        body = service.scrape()
        self.assertIn("ups_status_flag{", body)
        status, page = prom.get("/consoles/voltkeeper.html")
        self.assertEqual(status, 200, page[-2000:])
        self.assertRegex(page, r'class="voltkeeper_power_cut"><a [^>]*>power cut now</a>')
        self.assertRegex(page, r"<td>Flags</td><td><a [^>]*><strong>DISCHRG</strong> <strong>OB</strong> </a>")
        self.assertRegex(page, r"<td>Runtime left</td><td><a [^>]*>20m 0s</a>")
        self.assertRegex(page, r'<p class="voltkeeper_device"><a [^>]*>ACME Volt 1500</a>')
        self.assertIn("<td>Name at upsd</td><td>sim@", page)
        self.assertIn("<td>Serial</td><td>AS1234</td>", page)
        parsed = PageQueries()
        parsed.feed(page)
        self.assertEqual(len(parsed.graphs), 8)
        self.assertTrue(any(e.startswith("ups_status_flag{") for e in parsed.values), parsed.values)
        for expr in parsed.values:
            self.assertTrue(prom.query(expr), "console value query returned nothing: " + expr)
        for exprs in parsed.graphs:
            for expr in exprs:
                self.assertTrue(range_query(prom, expr), "console graph query returned nothing: " + expr)

        with open(harness.source_path("contrib", "grafana", "voltkeeper.json"), encoding="utf-8") as f:
            dashboard = json.load(f)
        variables, _ = dashboard_variables(self, dashboard, prom, {"job": JOB, "ups": UPS, "instance": instance})
        answers = {title: prom.query(expr) for title, expr, instant in panel_queries(dashboard["panels"], variables)
                   if instant}
        self.assertEqual([float(r["value"][1]) for r in answers["Power"]], [1.0])
        self.assertEqual(sorted(r["metric"]["flag"] for r in answers["Flags"]), ["DISCHRG", "OB"])
        self.assertEqual([float(r["value"][1]) for r in answers["Runtime left"]], [1200.0])
        self.assertEqual([(r["metric"].get("mfr"), r["metric"].get("model"), r["metric"].get("serial"))
                          for r in answers["Model"]], [("ACME", "Volt 1500", "AS1234")])
        self.assertEqual([r["metric"]["ups_name"].startswith("sim@") for r in answers["Name at upsd"]], [True])
        self.assertTrue(answers["On battery for"])
        self.mark("page and dashboard: power cut from OB, flags DISCHRG OB, runtime 20 min, ACME Volt 1500")

    def test_no_status_and_a_restart(self):
        # A UPS that reports only combined statuses ("OL CHRG"), so no ups_status, and a restart
        # of the service whose first poll meets upsd's WAIT answer after a driver restart, so
        # that its first scrapes have no UPS gauge: the status reads unknown, and nothing shows a
        # power cut that never was.
        service_port = harness.free_port()
        instance = "127.0.0.1:%d" % service_port
        sel = '{job="%s",instance="%s"}' % (JOB, instance)
        config = harness.prometheus_config(instance, rule_files=[])
        prom = self.started(harness.Prometheus(self.tmp, config, consoles=True))
        sim = self.started(harness.NutSim(self.tmp, dict(READINGS, **{"ups.status": "OL CHRG"})))
        service = self.started(harness.Service(self.tmp, sim.ups, port=service_port))
        wait_until("6 s of readings", lambda: (bool(prom.query("count_over_time(input_voltage%s[6s]) >= 5" % sel)), None), 30)
        service.stop()
        sim.stop_driver()
        sim.start_driver()

        def wait_answer():
            answer = subprocess.run([harness.UPSC, sim.ups], stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True, timeout=10).stdout
            return answer == "ups.status: WAIT\n", answer

        wait_until("upsd's WAIT answer", wait_answer, 5, interval=0.05)
        service = self.started(harness.Service(self.tmp, sim.ups, port=service_port, name="voltkeeper-2"))
        restarted = time.time()
        wait_until("6 s of readings after the restart", lambda: (bool(prom.query(
            "count_over_time(input_voltage%s[6s]) >= 5 and time() - process_start_time_seconds%s > 6" % (sel, sel))), None), 30)
        # How many scrapes of the new start came before its first readings (printed, not asserted:
        # Prometheus may have scraped it only after its WAIT ended).
        unread = prom.query("count_over_time((up%s == 1 unless on (job, instance) input_voltage%s)[30s:1s])"
                            % (sel, sel))
        self.mark("restarted %.1f s ago; answered scrapes without readings since: %s"
                  % (time.time() - restarted, unread[0]["value"][1] if unread else "none"))

        # A target without a ups label is named by its instance.
        status, page = prom.get("/consoles/voltkeeper.html")
        self.assertEqual(status, 200, page[-2000:])
        self.assertIn("<h1>UPS %s</h1>" % instance, page)
        self.assertNotIn("scraped at", page)
        self.assertIn("<strong>unknown</strong>", page)
        self.assertRegex(page, r"<td>Power</td><td><a [^>]*>mains</a>")
        self.assertRegex(page, r"<td>Last power cut</td><td><a [^>]*>none within 30 days</a>")
        with open(harness.source_path("contrib", "grafana", "voltkeeper.json"), encoding="utf-8") as f:
            dashboard = json.load(f)
        variables, offers = dashboard_variables(self, dashboard, prom, {"job": JOB, "ups": instance, "instance": instance})
        self.assertEqual(offers["ups"], {instance})
        self.assertEqual(dashboard_title(dashboard, variables), "UPS " + instance)
        panels = {p["title"]: p for p in dashboard["panels"]}
        self.assertEqual(panels["Status"]["fieldConfig"]["defaults"]["noValue"], "Unknown")
        answers = {title: prom.query(expr) for title, expr, instant in panel_queries(dashboard["panels"], variables)
                   if instant}
        self.assertEqual(answers["Status"], [])
        self.assertEqual([float(r["value"][1]) for r in answers["Power"]], [0.0])
        self.assertEqual(answers["Last power cut, ago"], [])
        self.mark("page and dashboard: status unknown, mains, no power cut")

    def test_page_in_chromium(self):
        chromium = harness.find_chromium()
        if chromium is None:
            self.skipTest("chromium is not installed (VOLTKEEPER_CHROMIUM names another browser)")
        prom, _, _ = self.start_power_cut()
        browser = harness.Chromium(chromium, self.tmp)
        url = prom.url + "/consoles/voltkeeper.html?" + urllib.parse.urlencode({"ups": UPS}) + TIME_RANGE
        dom = browser.dump_dom(url)
        with open(harness.artifact_path("voltkeeper-power-cut.html"), "w", encoding="utf-8") as f:
            f.write(dom)
        self.assertIn("<h1>UPS %s</h1>" % UPS, dom)
        self.assertIn("<strong>Online</strong>", dom)
        self.assertIn(">power cut now</a>", dom)
        graphs = GraphContents()
        graphs.feed(dom)
        self.assertEqual(len(graphs.graphs), 7)
        for contents in graphs.graphs:
            # Rickshaw draws each graph as an SVG path, with a legend; a failed query leaves the
            # loading image or an error text instead.
            self.assertTrue({"svg", "path", ".rickshaw_legend"} <= contents, sorted(contents))
            self.assertFalse({".prom_graph_error", ".prom_graph_loading"} & contents, sorted(contents))
        self.mark("rendered: 7 graphs drawn, status word and power cut shown")
        shot = harness.artifact_path("voltkeeper-power-cut.png")
        browser.screenshot(url, shot)
        self.mark("screenshot: %s (%d bytes)" % (shot, os.path.getsize(shot)))


if __name__ == "__main__":
    harness.require("prometheus", harness.UPSC, "/lib/nut/upsd", "/lib/nut/dummy-ups")
    if not os.path.isdir(harness.CONSOLE_LIBRARIES):
        print("skipped: no console libraries at " + harness.CONSOLE_LIBRARIES)
        harness.sys.exit(harness.SKIP)
    harness.main()
