#include "extra_readings.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/format.h"
#include "metrics/registry.h"

namespace voltkeeper {
namespace {

// The collector's families in one format, gathered through a registry of their own.
std::string body(const std::shared_ptr<metrics::Collector>& collector,
                 metrics::Format format = metrics::Format::kText) {
  metrics::Registry registry;
  EXPECT_TRUE(registry.registerCollector(collector));
  metrics::Gathered gathered = registry.gather();
  EXPECT_FALSE(gathered.error) << gathered.error->text;
  std::string out;
  for (const metrics::MetricFamily& family : gathered.families) {
    EXPECT_TRUE(encode(family, format, out));
  }
  return out;
}

// The sample lines of a text body, without its HELP and TYPE lines.
std::string samples(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#")) out += line + "\n";
  }
  return out;
}

TEST(ExtraReadings, OnlyExactlyOneTurnsThemOn) {
  EXPECT_FALSE(extraReadingsEnabled(nullptr));
  for (const char* value : {"", "0", "true", "yes", "on", " 1", "1 ", "01", "2", "1\n"}) {
    EXPECT_FALSE(extraReadingsEnabled(value)) << '"' << value << '"';
  }
  EXPECT_TRUE(extraReadingsEnabled("1"));
}

// Every flag is exported, 1 for each word of ups.status that names it and 0 for the rest.
TEST(ExtraReadings, SetsEachFlagFromTheWordsOfTheStatus) {
  struct Case {
    std::string status;
    std::set<std::string> on;
  };
  const Case cases[] = {
      {"OL", {"OL"}},
      {"OB DISCHRG LB", {"OB", "DISCHRG", "LB"}},
      {"OL CHRG", {"OL", "CHRG"}},
      {"FSD OB LB", {"FSD", "OB", "LB"}},
      {"OL  CHRG ", {"OL", "CHRG"}},  // doubled and trailing spaces
      {"OB FOO", {"OB"}},             // a word outside the list
      {"ol", {}},                     // words are case-sensitive
      {"OLX OL_", {}},                // whole words only
      {"", {}},
      {"OL RB HB BYPASS CAL OFF OVER TRIM BOOST ALARM TEST",
       {"OL", "RB", "HB", "BYPASS", "CAL", "OFF", "OVER", "TRIM", "BOOST", "ALARM", "TEST"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ups.status: " + c.status);
    auto collector = std::make_shared<ExtraReadingsCollector>("ups");
    collector->apply("battery.charge: 90\nups.status: " + c.status + "\n");
    std::istringstream in(samples(body(collector)));
    std::set<std::string> on;
    size_t flags = 0;
    for (std::string line; std::getline(in, line);) {
      const std::string prefix = "ups_status_flag{flag=\"";
      if (!line.starts_with(prefix)) continue;
      ++flags;
      const size_t close = line.find('"', prefix.size());
      const std::string value = line.substr(line.find("} ") + 2);
      ASSERT_TRUE(value == "0" || value == "1") << line;
      if (value == "1") on.insert(line.substr(prefix.size(), close - prefix.size()));
    }
    EXPECT_EQ(flags, kStatusFlags.size());
    EXPECT_EQ(on, c.on);
  }
}

// Each case applies its outputs in turn to one collector and compares the sample lines after
// the last one.
TEST(ExtraReadings, FollowsTheOutputsOfEachPoll) {
  const std::string flagsOl =
      "ups_status_flag{flag=\"ALARM\"} 0\nups_status_flag{flag=\"BOOST\"} 0\n"
      "ups_status_flag{flag=\"BYPASS\"} 0\nups_status_flag{flag=\"CAL\"} 0\n"
      "ups_status_flag{flag=\"CHRG\"} 0\nups_status_flag{flag=\"DISCHRG\"} 0\n"
      "ups_status_flag{flag=\"FSD\"} 0\nups_status_flag{flag=\"HB\"} 0\n"
      "ups_status_flag{flag=\"LB\"} 0\nups_status_flag{flag=\"OB\"} 0\n"
      "ups_status_flag{flag=\"OFF\"} 0\nups_status_flag{flag=\"OL\"} 1\n"
      "ups_status_flag{flag=\"OVER\"} 0\nups_status_flag{flag=\"RB\"} 0\n"
      "ups_status_flag{flag=\"TEST\"} 0\nups_status_flag{flag=\"TRIM\"} 0\n";
  const std::string full =
      "battery.charge: 100\nbattery.charge.low: 10\nbattery.charge.warning: 35\n"
      "battery.runtime: 1800\nbattery.runtime.low: 120\ndevice.mfr: APC\n"
      "device.model: Back-UPS 700\ndevice.serial: 3B1234X\ndriver.name: usbhid-ups\n"
      "driver.version: 2.8.0\ninput.frequency: 49.9\ninput.voltage: 230\n"
      "output.frequency: 50.1\nups.mfr: American\nups.model: Other\nups.realpower: 212\n"
      "ups.realpower.nominal: 420\nups.serial: other\nups.status: OL\n";
  const std::string fullSamples =
      "battery_charge_low 10\nbattery_charge_warning 35\nbattery_runtime_low_seconds 120\n"
      "battery_runtime_seconds 1800\ninput_frequency_hertz 49.9\noutput_frequency_hertz 50.1\n"
      "ups_info{driver=\"usbhid-ups\",driver_version=\"2.8.0\",mfr=\"APC\","
      "model=\"Back-UPS 700\",serial=\"3B1234X\",ups_name=\"rack1@nut.local\"} 1\n"
      "ups_realpower_nominal_watts 420\nups_realpower_watts 212\n" +
      flagsOl;
  struct Case {
    const char* label;
    std::vector<std::string> outputs;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing before the first poll", {}, ""},
      {"every reading, device.* before ups.*", {full}, fullSamples},
      {"a WAIT answer keeps the last readings", {full, "ups.status: WAIT\n"}, fullSamples},
      {"a WAIT answer first exports nothing", {"ups.status: WAIT\n"}, ""},
      {"ups.* names where device.* are absent, absent labels left out",
       {"ups.mfr: Eaton\nups.model: 5E\nups.status: OL\n"},
       "ups_info{mfr=\"Eaton\",model=\"5E\",ups_name=\"rack1@nut.local\"} 1\n" + flagsOl},
      {"no status, no flags; the name alone",
       {"battery.charge: 50\n"},
       "ups_info{ups_name=\"rack1@nut.local\"} 1\n"},
      {"a reading that goes is left out, and is back when it returns",
       {full, "battery.runtime.low: 120\nups.status: OL\n",
        "battery.runtime: 1500\nups.status: OL\n"},
       "battery_runtime_seconds 1500\nups_info{ups_name=\"rack1@nut.local\"} 1\n" + flagsOl},
      {"numbers as the twelve read them",
       {"battery.runtime: -5\ninput.frequency: 5e1\nups.realpower: n/a\n"
        "output.frequency: +Inf\nups.realpower.nominal: NaN\n"},
       "battery_runtime_seconds -5\ninput_frequency_hertz 50\noutput_frequency_hertz +Inf\n"
       "ups_info{ups_name=\"rack1@nut.local\"} 1\nups_realpower_nominal_watts NaN\n"
       "ups_realpower_watts 0\n"},
      {"the first line of a name counts, and only at a line's start",
       {"xbattery.runtime: 1\nbattery.runtime: 2\nbattery.runtime: 3\nbattery.runtime:4\n"},
       "battery_runtime_seconds 2\nups_info{ups_name=\"rack1@nut.local\"} 1\n"},
      {"labels escaped, invalid UTF-8 replaced",
       {"device.model: Smart \"X\" \\ Ger\xE4t\ndevice.mfr: \xC3\xA9lan\n"},
       "ups_info{mfr=\"\xC3\xA9lan\",model=\"Smart \\\"X\\\" \\\\ Ger\xEF\xBF\xBDt\","
       "ups_name=\"rack1@nut.local\"} 1\n"},
      {"a long serial is cut at 256 bytes",
       {"device.serial: " + std::string(300, 's') + "\n"},
       "ups_info{serial=\"" + std::string(256, 's') + "\",ups_name=\"rack1@nut.local\"} 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto collector = std::make_shared<ExtraReadingsCollector>("rack1@nut.local");
    for (const std::string& output : c.outputs) collector->apply(output);
    EXPECT_EQ(samples(body(collector)), c.expected);
  }
}

TEST(ExtraReadings, NamesEveryFamilyWithHelpAndGaugeType) {
  auto collector = std::make_shared<ExtraReadingsCollector>("u");
  collector->apply(
      "battery.charge.low: 10\nbattery.charge.warning: 35\nbattery.runtime: 1800\n"
      "battery.runtime.low: 120\ninput.frequency: 50\noutput.frequency: 50\n"
      "ups.realpower: 212\nups.realpower.nominal: 420\nups.status: OB\n");
  std::istringstream in(body(collector));
  std::string headers;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) headers += line + "\n";
  }
  EXPECT_EQ(headers,
            "# HELP battery_charge_low Battery charge under which the UPS reports a low battery "
            "(percent)\n# TYPE battery_charge_low gauge\n"
            "# HELP battery_charge_warning Battery charge under which the UPS warns (percent)\n"
            "# TYPE battery_charge_warning gauge\n"
            "# HELP battery_runtime_low_seconds Remaining battery runtime under which the UPS "
            "reports a low battery (seconds)\n# TYPE battery_runtime_low_seconds gauge\n"
            "# HELP battery_runtime_seconds Remaining battery runtime (seconds)\n"
            "# TYPE battery_runtime_seconds gauge\n"
            "# HELP input_frequency_hertz Current input frequency (hertz)\n"
            "# TYPE input_frequency_hertz gauge\n"
            "# HELP output_frequency_hertz Current output frequency (hertz)\n"
            "# TYPE output_frequency_hertz gauge\n"
            "# HELP ups_info Which UPS this is, as upsc reports it; the value is always 1\n"
            "# TYPE ups_info gauge\n"
            "# HELP ups_realpower_nominal_watts Nominal real power of the UPS (watts)\n"
            "# TYPE ups_realpower_nominal_watts gauge\n"
            "# HELP ups_realpower_watts Current real power drawn by the load (watts)\n"
            "# TYPE ups_realpower_watts gauge\n"
            "# HELP ups_status_flag UPS status flag, 1 while ups.status holds its word, else 0\n"
            "# TYPE ups_status_flag gauge\n");
}

// The label value of a hostile model name in each of the four formats: the text formats escape
// what they must, the delimited one carries the bytes as they are.
TEST(ExtraReadings, EscapesLabelValuesInEveryFormat) {
  auto collector = std::make_shared<ExtraReadingsCollector>("u");
  collector->apply("device.model: a\"b\\c \xE4\n");
  const std::string replaced = "a\"b\\c \xEF\xBF\xBD";
  struct Case {
    metrics::Format format;
    std::string expected;
  };
  const Case cases[] = {
      {metrics::Format::kText, "model=\"a\\\"b\\\\c \xEF\xBF\xBD\""},
      {metrics::Format::kProtoText, "value: \"a\\\"b\\\\c \\357\\277\\275\""},
      {metrics::Format::kProtoCompact, "value:\"a\\\"b\\\\c \\357\\277\\275\""},
      {metrics::Format::kProtoDelimited, "\x0a\x05model\x12\x09" + replaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    const std::string out = body(collector, c.format);
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
  }
}

TEST(BuildInfo, ExportsVersionAndRevision) {
  auto collector = std::make_shared<BuildInfoCollector>("1.2.3", "0123abc");
  EXPECT_EQ(body(collector),
            "# HELP voltkeeper_build_info Voltkeeper's version and the commit it was built from; "
            "the value is always 1\n# TYPE voltkeeper_build_info gauge\n"
            "voltkeeper_build_info{revision=\"0123abc\",version=\"1.2.3\"} 1\n");
  EXPECT_EQ(buildVersion(), VOLTKEEPER_EXPECTED_VERSION);
  EXPECT_TRUE(buildRevision() == "unknown" ||
              buildRevision().find_first_not_of("0123456789abcdef") == std::string_view::npos)
      << buildRevision();
}

}  // namespace
}  // namespace voltkeeper
