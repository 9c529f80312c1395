#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "list_collector.h"
#include "log/quote.h"
#include "metrics/gauge.h"
#include "metrics/metric_order.h"
#include "metrics/proto_text_encoder.h"
#include "metrics/registry.h"
#include "records.h"

namespace voltkeeper::metrics {
namespace {

using namespace testing;

Gathered gatherList(ListCollector& c) { return gatherFrom({unowned(c)}); }

std::string errorText(const Gathered& g) { return g.error ? g.error->text : "(none)"; }

// The families in their compact form, one per line.
std::string compact(const Gathered& g) {
  std::string out;
  for (const MetricFamily& f : g.families) out += compactText(f) + "\n";
  return out;
}

TEST(Gather, ReportsEachFaultyMetricWithItsText) {
  static const Desc withLabels("m", "help", {{"a", "b"}}, {"c"});
  struct Case {
    const char* label;
    ListCollector collector;
    std::string error;
    std::string families;  // what survives
  } cases[] = {
      {"write failure", std::move(ListCollector().add(withLabels, std::unexpected(Error{"boom"}))),
       "error collecting metric Desc{fqName: \"m\", help: \"help\", constLabels: {a=\"b\"}, "
       "variableLabels: [c]}: boom",
       ""},
      {"help differs",
       std::move(
           ListCollector().add("m", "first", gaugeMetric(1)).add("m", "second", gaugeMetric(2))),
       "collected metric m gauge:<value:2 >  has help \"second\" but should have \"first\"",
       "name:\"m\" help:\"first\" type:GAUGE metric:<gauge:<value:1 > > \n"},
      {"empty metric",
       std::move(ListCollector()
                     .add("m", "h", Metric{})
                     .add("n", "h",
                          [] {
                            Metric m;
                            m.label = labelPairs({{"a", "b"}});
                            return m;
                          }())),
       "2 error(s) occurred:\n* empty metric collected: \n"
       "* empty metric collected: label:<name:\"a\" value:\"b\" > ",
       ""},
      {"same label values twice",
       std::move(ListCollector()
                     .add("m", "h", gaugeMetric(1, {{"a", "x"}}))
                     .add("m", "h", gaugeMetric(2, {{"a", "x"}}))),
       "collected metric m label:<name:\"a\" value:\"x\" > gauge:<value:2 >  was collected before "
       "with the same name and label values",
       "name:\"m\" help:\"h\" type:GAUGE metric:<label:<name:\"a\" value:\"x\" > gauge:<value:1 > "
       "> \n"},
      {"identity is the label values, not their names",
       std::move(ListCollector()
                     .add("m", "h", gaugeMetric(1, {{"a", "x"}}))
                     .add("m", "h", gaugeMetric(2, {{"b", "x"}}))),
       "collected metric m label:<name:\"b\" value:\"x\" > gauge:<value:2 >  was collected before "
       "with the same name and label values",
       "name:\"m\" help:\"h\" type:GAUGE metric:<label:<name:\"a\" value:\"x\" > gauge:<value:1 > "
       "> \n"},
      {"same values in another family are no duplicate",
       std::move(ListCollector().add("m", "h", gaugeMetric(1)).add("n", "h", gaugeMetric(1))),
       "(none)",
       "name:\"m\" help:\"h\" type:GAUGE metric:<gauge:<value:1 > > \n"
       "name:\"n\" help:\"h\" type:GAUGE metric:<gauge:<value:1 > > \n"},
      {"other label names",
       std::move(ListCollector()
                     .add("m", "h", gaugeMetric(1, {{"a", "x"}}))
                     .add("m", "h", gaugeMetric(2, {{"b", "y"}}))),
       "collected metric m label:<name:\"b\" value:\"y\" > gauge:<value:2 >  has label dimensions "
       "inconsistent with previously collected metrics in the same metric family",
       "name:\"m\" help:\"h\" type:GAUGE metric:<label:<name:\"a\" value:\"x\" > gauge:<value:1 > "
       "> \n"},
      {"labels where the first had none",
       std::move(ListCollector()
                     .add("m", "h", gaugeMetric(1))
                     .add("m", "h", gaugeMetric(2, {{"a", "x"}}))),
       "collected metric m label:<name:\"a\" value:\"x\" > gauge:<value:2 >  has label dimensions "
       "inconsistent with previously collected metrics in the same metric family",
       "name:\"m\" help:\"h\" type:GAUGE metric:<gauge:<value:1 > > \n"},
      {"labels sorted by name before the checks",
       std::move(ListCollector()
                     .add("m", "h", gaugeMetric(1, {{"b", "1"}, {"a", "2"}}))
                     .add("m", "h", gaugeMetric(3, {{"a", "2"}, {"b", "1"}}))),
       "collected metric m label:<name:\"a\" value:\"2\" > label:<name:\"b\" value:\"1\" > "
       "gauge:<value:3 >  was collected before with the same name and label values",
       "name:\"m\" help:\"h\" type:GAUGE metric:<label:<name:\"a\" value:\"2\" > "
       "label:<name:\"b\" value:\"1\" > gauge:<value:1 > > \n"},
      {"a family whose first metric failed still fixes help and type",
       std::move(ListCollector()
                     .add("m", "h", gaugeMetric(1, {{"a", "\xff"}}))
                     .add("m", "other", gaugeMetric(2, {{"a", "ok"}}))
                     .add("m", "h", counterMetric(3, {{"a", "ok"}}))),
       "3 error(s) occurred:\n* collected metric's label a is not utf8: " + quote("\xff") +
           "\n* collected metric m label:<name:\"a\" value:\"ok\" > gauge:<value:2 >  has help "
           "\"other\" but should have \"h\"\n* collected metric m label:<name:\"a\" value:\"ok\" > "
           "counter:<value:3 >  should be a Gauge",
       ""},
  };
  for (Case& c : cases) {
    const Gathered g = gatherList(c.collector);
    EXPECT_EQ(errorText(g), c.error) << c.label;
    EXPECT_EQ(compact(g), c.families) << c.label;
  }
}

TEST(Gather, NamesTheTypeAMetricShouldHave) {
  const Metric byType[] = {counterMetric(1), gaugeMetric(1), summaryMetric(1, 1, {}),
                           untypedMetric(1), histogramMetric(1, 1, {})};
  const char* shouldBe[] = {" should be a Counter", " should be a Gauge", " should be a Summary",
                            " should be Untyped", " should be a Histogram"};
  for (size_t family = 0; family < 5; ++family) {
    for (size_t other = 0; other < 5; ++other) {
      if (other == family) continue;
      ListCollector c;
      c.add("m", "h", byType[family]).add("m", "h", byType[other]);
      const Gathered g = gatherList(c);
      EXPECT_EQ(errorText(g),
                "collected metric m " + compactText(byType[other]) + shouldBe[family]);
      ASSERT_EQ(g.families.size(), 1u);
      EXPECT_EQ(g.families[0].type, static_cast<MetricType>(family));
    }
  }
}

TEST(Gather, TakesTheTypeFromTheFirstValuePartInAFixedOrder) {
  Metric gaugeAndCounter = counterMetric(1);
  gaugeAndCounter.gauge = GaugeValue{2};
  Metric summaryAndHistogram = histogramMetric(1, 1, {});
  summaryAndHistogram.summary = Summary{};
  Metric untypedAndHistogram = histogramMetric(1, 1, {});
  untypedAndHistogram.untyped = UntypedValue{3};
  ListCollector c;
  c.add("a", "h", gaugeAndCounter)
      .add("b", "h", summaryAndHistogram)
      .add("c", "h", untypedAndHistogram);
  const Gathered g = gatherList(c);
  ASSERT_EQ(g.families.size(), 3u);
  EXPECT_EQ(g.families[0].type, MetricType::kGauge);
  EXPECT_EQ(g.families[1].type, MetricType::kSummary);
  EXPECT_EQ(g.families[2].type, MetricType::kUntyped);
  EXPECT_FALSE(g.error);
}

TEST(Gather, ChecksLabelValuesAreUtf8) {
  struct Case {
    const char* value;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc2\xb0", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x94\x8b", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\x80", false},              // continuation without lead
      {"\xc2", false},              // truncated
      {"\xe2\x82", false},          // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"ok\xf5\x80\x80\x80", false},
  };
  for (const Case& c : cases) {
    ListCollector collector;
    collector.add("m", "h", gaugeMetric(1, {{"lbl", c.value}}));
    const Gathered g = gatherList(collector);
    EXPECT_EQ(errorText(g), c.valid ? std::string("(none)")
                                    : "collected metric's label lbl is not utf8: " + quote(c.value))
        << quote(c.value);
  }
}

TEST(Gather, SortsFamiliesByNameInByteOrder) {
  ListCollector c;
  for (const char* name : {"ups_load", "b", "_x", "battery_charge", "B", "a", "A_z", "a_", "ab"}) {
    c.add(name, "h", gaugeMetric(1));
  }
  const Gathered g = gatherList(c);
  std::vector<std::string> names;
  for (const MetricFamily& f : g.families) names.push_back(*f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A_z", "B", "_x", "a", "a_", "ab", "b",
                                             "battery_charge", "ups_load"}));
}

// Names alike in their first eight bytes, or shorter than eight, sort by their whole bytes, in
// whatever order they arrive.
TEST(Gather, SortsNamesThatShareALongPrefix) {
  std::vector<std::string> sorted = {"cpp",
                                     "cpp_memstats",
                                     "cpp_memstats_alloc_bytes",
                                     "cpp_memstats_alloc_bytes_total",
                                     "cpp_memstats_frees_total",
                                     "cpp_memstatsZ",
                                     "cpp_memstats_",
                                     "cpp_mem"};
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> arrival = sorted;
  for (int round = 0; round < 3; ++round) {
    std::rotate(arrival.begin(), arrival.begin() + 3, arrival.end());
    std::reverse(arrival.begin() + round, arrival.end());
    ListCollector c;
    for (const std::string& name : arrival) c.add(name, "h", gaugeMetric(1));
    std::vector<std::string> names;
    for (const MetricFamily& f : gatherList(c).families) names.push_back(*f.name);
    EXPECT_EQ(names, sorted) << round;
  }
}

TEST(Gather, SortsMetricsByLabelValues) {
  ListCollector c;
  for (const char* v : {"b", "10", "_", "B", "9", "a"}) {
    c.add("m", "h", gaugeMetric(1, {{"x", "same"}, {"y", v}}));
  }
  c.add("m", "h", gaugeMetric(1, {{"x", "first"}, {"y", "z"}}));
  const Gathered g = gatherList(c);
  ASSERT_EQ(g.families.size(), 1u);
  std::vector<std::string> order;
  for (const Metric& m : g.families[0].metric)
    order.push_back(*m.label[0].value + "/" + *m.label[1].value);
  EXPECT_EQ(order, (std::vector<std::string>{"first/z", "same/10", "same/9", "same/B", "same/_",
                                             "same/a", "same/b"}));
}

TEST(MetricOrder, FewerLabelsThenValuesThenTimestamps) {
  std::vector<Metric> metrics = {
      gaugeMetric(1, {{"a", "x"}}),
      gaugeMetric(2, {{"a", "x"}}, 5),
      gaugeMetric(3, {{"a", "x"}, {"b", ""}}),
      gaugeMetric(4, {{"a", "x"}}, -7),
      gaugeMetric(5),
      gaugeMetric(6, {{"a", "w"}}),
      gaugeMetric(7, {{"a", "x"}}),
  };
  sortMetrics(metrics);
  std::vector<double> values;
  for (const Metric& m : metrics) values.push_back(*m.gauge->value);
  // Ties (1 and 7) keep their order.
  EXPECT_EQ(values, (std::vector<double>{5, 6, 4, 2, 1, 7, 3}));
}

TEST(Gather, CollectsCollectorsInTurnAndKeepsFamiliesWithErrors) {
  ListCollector first, second;
  first.add("m", "h", gaugeMetric(1, {{"i", "1"}})).add("x", "h", std::unexpected(Error{"e1"}));
  second.add("m", "h", gaugeMetric(2, {{"i", "0"}})).add("m", "h", gaugeMetric(3, {{"i", "1"}}));
  const Gathered g = gatherFrom({unowned(first), unowned(second)});
  EXPECT_EQ(errorText(g),
            "2 error(s) occurred:\n* error collecting metric Desc{fqName: \"x\", help: \"h\", "
            "constLabels: {}, variableLabels: []}: e1\n* collected metric m label:<name:\"i\" "
            "value:\"1\" > gauge:<value:3 >  was collected before with the same name and label "
            "values");
  EXPECT_EQ(compact(g),
            "name:\"m\" help:\"h\" type:GAUGE metric:<label:<name:\"i\" value:\"0\" > "
            "gauge:<value:2 > > metric:<label:<name:\"i\" value:\"1\" > gauge:<value:1 > > \n");
}

TEST(Gather, PutsTheUpsGaugesAmongOtherFamiliesByName) {
  const char* names[] = {"battery_charge",    "battery_pack",
                         "battery_voltage",   "battery_voltage_nominal",
                         "input_voltage",     "input_voltage_nominal",
                         "output_voltage",    "output_voltage_nominal",
                         "ups_power_nominal", "ups_temp",
                         "ups_load",          "ups_status"};
  std::vector<std::shared_ptr<Collector>> collectors;
  ListCollector builtin;
  builtin.add("process_open_fds", "Number of open file descriptors.", gaugeMetric(9))
      .add("cpp_threads", "Number of OS threads created.", gaugeMetric(4));
  collectors.push_back(unowned(builtin));
  for (const char* name : names) {
    auto gauge = std::make_shared<Gauge>(name, "help");
    gauge->set(std::string_view(name) == "ups_load" ? 23 : 0);
    collectors.push_back(gauge);
  }
  const Gathered g = gatherFrom(collectors);
  EXPECT_FALSE(g.error);
  std::vector<std::string> order;
  for (const MetricFamily& f : g.families) order.push_back(*f.name);
  EXPECT_EQ(order,
            (std::vector<std::string>{"battery_charge", "battery_pack", "battery_voltage",
                                      "battery_voltage_nominal", "cpp_threads", "input_voltage",
                                      "input_voltage_nominal", "output_voltage",
                                      "output_voltage_nominal", "process_open_fds", "ups_load",
                                      "ups_power_nominal", "ups_status", "ups_temp"}));
  EXPECT_EQ(g.families[10].metric[0].gauge->value, 23);
}

// Identities are compared one by one in small families and through a set in large ones; both
// must find the repeat, whichever metric it repeats.
TEST(Gather, FindsRepeatedLabelValuesInFamiliesOfAnySize) {
  for (int size : {2, 15, 16, 17, 40}) {
    for (int repeated : {0, size / 2, size - 1}) {
      ListCollector c;
      for (int i = 0; i < size; ++i) c.add("m", "h", gaugeMetric(i, {{"i", std::to_string(i)}}));
      c.add("m", "h", gaugeMetric(-1, {{"i", std::to_string(repeated)}}));
      const Gathered g = gatherList(c);
      EXPECT_EQ(errorText(g), "collected metric m label:<name:\"i\" value:\"" +
                                  std::to_string(repeated) +
                                  "\" > gauge:<value:-1 >  was collected before with the same "
                                  "name and label values")
          << size << " " << repeated;
      ASSERT_EQ(g.families.size(), 1u);
      EXPECT_EQ(g.families[0].metric.size(), static_cast<size_t>(size));
    }
  }
}

// A record gathered into again holds what a fresh gathering gives, however much of the earlier
// content there was: families that went away, longer names and help texts, an earlier error.
TEST(Gather, GatheringIntoAUsedRecordGivesWhatAFreshOneGives) {
  ListCollector big, small;
  big.add("a_long_family_name_with_room", "a long help text that leaves capacity behind",
          gaugeMetric(1, {{"l", "v"}}))
      .add("b", "h", counterMetric(2))
      .add("b", "other help", counterMetric(3))
      .add("c", "h", gaugeMetric(4));
  small.add("c", "h", gaugeMetric(5)).add("a", "h2", gaugeMetric(6));
  Gathered reused;
  gatherFrom({unowned(big)}, reused);
  EXPECT_EQ(compact(reused), compact(gatherList(big)));
  EXPECT_EQ(errorText(reused), errorText(gatherList(big)));
  gatherFrom({unowned(small)}, reused);
  EXPECT_EQ(compact(reused), compact(gatherList(small)));
  EXPECT_EQ(errorText(reused), "(none)");
  gatherFrom({}, reused);
  EXPECT_TRUE(reused.families.empty());
}

TEST(Gather, NothingToGatherGivesNothing) {
  const Gathered g = gatherFrom({});
  EXPECT_TRUE(g.families.empty());
  EXPECT_FALSE(g.error);
}

}  // namespace
}  // namespace voltkeeper::metrics
