"""A cross-built service (VOLTKEEPER_BINARY: an ARM binary, which the kernel runs through
qemu-user) beside the build machine's (VOLTKEEPER_REFERENCE_BINARY), both polling one simulated
UPS through real NUT. Every exposition format, plain and gzip-compressed: the text format
through promtool, the three protobuf formats through the protobuf library's own parsers
(protoc), and each body compared with the reference's on family names, types and the UPS's
values. scripts/cross-test runs it.

Under qemu-user the emulated process reads the emulator's own figures where it reads its
/proc/self/stat (CPU time, memory sizes, start time), so those values are reported, not
compared; their families are still compared by name and type."""

import gzip
import math
import os
import re
import subprocess
import tempfile

import harness
from harness import READINGS, expected_gauges, wait_until

PROTO = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding="
# Accept header -> Content-Type of the answer.
FORMATS = {
    "text/plain": "text/plain; version=0.0.4; charset=utf-8",
    PROTO + "delimited": PROTO + "delimited",
    PROTO + "text": PROTO + "text",
    PROTO + "compact-text": PROTO + "compact-text",
}
# The process families whose values come from /proc/self/stat.
EMULATOR_FIGURES = ("process_cpu_seconds_total", "process_resident_memory_bytes",
                    "process_virtual_memory_bytes", "process_start_time_seconds")
WRAPPER = """syntax = "proto2";
import "metrics.proto";
message Families { repeated io.prometheus.client.MetricFamily family = 1; }
"""


def protoc(args, data):
    out = subprocess.run(["protoc", *args], input=data, capture_output=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError("protoc %s: %s" % (" ".join(args), out.stderr.decode()))
    return out.stdout


def delimited_to_wire(body):
    """A stream of length-delimited MetricFamily messages as one Families message: each length
    prefix gets the tag of field 1 (length-delimited) in front."""
    out, i = bytearray(), 0
    while i < len(body):
        start, length, shift = i, 0, 0
        while True:
            if i >= len(body) or shift > 63:
                raise AssertionError("truncated length prefix at byte %d" % start)
            byte = body[i]
            i += 1
            length |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        if i + length > len(body):
            raise AssertionError("message at byte %d runs past the body's end" % start)
        out += b"\x0a" + body[start:i + length]
        i += length
    return bytes(out)


def text_to_families(body, compact):
    """The text and compact-text formats as one Families message in text form: compact-text
    holds one family per line, text one block per family, each opening with its name."""
    if compact:
        chunks = [line for line in body.split("\n") if line.strip()]
    else:
        chunks = [c for c in re.split(r'\n(?=name: ")', body) if c.strip()]
    return "".join("family {\n%s\n}\n" % c for c in chunks)


def parse_proto_text(text):
    """protoc's text output as nested dicts; every field a list of its values."""
    root = {}
    stack = [root]
    for line in text.splitlines():
        line = line.strip()
        if not line:
            continue
        if line == "}":
            stack.pop()
        elif line.endswith("{"):
            child = {}
            stack[-1].setdefault(line[:-1].strip(), []).append(child)
            stack.append(child)
        else:
            key, _, value = line.partition(": ")
            if value.startswith('"'):
                value = value[1:-1]
            stack[-1].setdefault(key, []).append(value)
    return root


def gauge_value(family):
    return float(family["metric"][0]["gauge"][0]["value"][0])


class Body:
    """One /metrics answer, decoded: family name -> type, and the unlabelled values of the
    families that carry one (gauges, counters, untyped)."""

    def __init__(self, testcase, accept, content_type, body, proto_dir):
        self.types, self.values = {}, {}
        if accept == "text/plain":
            text = body.decode("utf-8")
            harness.promtool_check_metrics(testcase, text)
            for line in text.splitlines():
                parts = line.split()
                if line.startswith("# TYPE") and len(parts) == 4:
                    self.types[parts[2]] = parts[3].upper()
            self.values = {n: v for n, v in harness.parse_text(text)[0].items() if n in self.types}
            return
        proto = ["--proto_path=" + proto_dir, "families.proto"]
        if content_type.endswith("delimited"):
            wire = delimited_to_wire(body)
        else:
            families = text_to_families(body.decode("utf-8"), content_type.endswith("compact-text"))
            wire = protoc(["--encode=Families", *proto], families.encode())
        decoded = parse_proto_text(protoc(["--decode=Families", *proto], wire).decode())
        for family in decoded.get("family", []):
            name, kind = family["name"][0], family.get("type", ["COUNTER"])[0]
            self.types[name] = kind
            metric = family["metric"][0]
            field = {"GAUGE": "gauge", "COUNTER": "counter", "UNTYPED": "untyped"}.get(kind)
            if field in metric and not metric.get("label"):
                self.values[name] = float(metric[field][0].get("value", ["0"])[0])


class CrossTest(harness.StackTest):
    def test_every_format_agrees_with_the_reference(self):
        reference = os.environ["VOLTKEEPER_REFERENCE_BINARY"]
        proto_dir = tempfile.mkdtemp(dir=self.tmp)
        with open(harness.source_path("tests", "metrics", "proto", "metrics.proto"), "rb") as f:
            metrics_proto = f.read()
        with open(os.path.join(proto_dir, "metrics.proto"), "wb") as f:
            f.write(metrics_proto)
        with open(os.path.join(proto_dir, "families.proto"), "w") as f:
            f.write(WRAPPER)

        sim = self.started(harness.NutSim(self.tmp, READINGS))
        cross = self.started(harness.Service(self.tmp, sim.ups))
        self.mark("cross-built service answering on port %d" % cross.port)
        port = harness.free_port()
        ref = self.started(harness.Service(
            self.tmp, port=port, name="reference",
            command=([reference, "-ups", sim.ups, "-port", str(port), "-upsc", harness.UPSC], None)))
        self.mark("reference service answering on port %d" % ref.port)

        want = expected_gauges(READINGS)

        def readings_in(service):
            def probe():
                got = {n: v for n, v in service.gauges().items() if n in want}
                return got == want, got
            return probe

        wait_until("the twelve readings from the cross-built service", readings_in(cross), 15)
        wait_until("the twelve readings from the reference", readings_in(ref), 15)
        self.mark("both export the twelve readings")

        for accept, content_type in FORMATS.items():
            for encoding in ("identity", "gzip"):
                bodies = {}
                for who, service in (("cross", cross), ("reference", ref)):
                    status, headers, raw = service.get(
                        "/metrics", {"Accept": accept, "Accept-Encoding": encoding})
                    self.assertEqual((status, headers["Content-Type"]), (200, content_type),
                                     "%s, %s, %s" % (who, accept, encoding))
                    if encoding == "gzip":
                        self.assertEqual(headers.get("Content-Encoding"), "gzip", who)
                        raw = gzip.decompress(raw)
                    else:
                        self.assertIsNone(headers.get("Content-Encoding"), who)
                    bodies[who] = Body(self, accept, content_type, raw, proto_dir)
                what = "%s (%s)" % (content_type, encoding)
                got, expected = bodies["cross"], bodies["reference"]
                self.assertEqual(got.types, expected.types, "family names and types, " + what)
                self.assertEqual({n: got.values[n] for n in want}, want, "UPS values, " + what)
                self.assertEqual({n: expected.values[n] for n in want}, want,
                                 "reference's UPS values, " + what)
                for name, value in got.values.items():
                    self.assertTrue(math.isfinite(value), "%s = %r, %s" % (name, value, what))
                self.mark("%s: %d families agree" % (what, len(got.types)))

        # What qemu-user answers for /proc/self/stat of the emulated process: reported here.
        mine, theirs = cross.gauges(), ref.gauges()
        for name in EMULATOR_FIGURES:
            self.assertIn(name, mine)
            self.mark("%s: %g under qemu-user (the emulator's figure, not compared); %g natively"
                      % (name, mine[name], theirs[name]))
        self.assertGreater(theirs["process_resident_memory_bytes"], 0)
        # /proc/self/fd and /proc/self/limits are the kernel's own: the descriptors counted
        # include the emulator's, so only their presence and bounds are checked.
        self.assertGreater(mine["process_open_fds"], 0)
        self.assertLessEqual(mine["process_open_fds"], mine["process_max_fds"])


if __name__ == "__main__":
    harness.require("promtool", "protoc", harness.UPSC, "/lib/nut/upsd", "/lib/nut/dummy-ups")
    harness.main()
