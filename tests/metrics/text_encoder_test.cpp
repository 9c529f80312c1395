#include "metrics/text_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metrics/format.h"
#include "records.h"

namespace voltkeeper::metrics {
namespace {

using namespace testing;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string text(const MetricFamily& f) {
  std::string out;
  auto result = encode(f, Format::kText, out);
  EXPECT_TRUE(result) << result.error().text;
  return out;
}

TEST(TextEncoder, WritesEachKindOfFamily) {
  struct Case {
    const char* label;
    MetricFamily family;
    const char* expected;
  } cases[] = {
      {"ups gauge",
       family("battery_charge", "Current battery charge (percent)", MetricType::kGauge,
              {gaugeMetric(100)}),
       "# HELP battery_charge Current battery charge (percent)\n"
       "# TYPE battery_charge gauge\n"
       "battery_charge 100\n"},
      {"counter with labels and timestamps",
       family("requests_total", "Requests.", MetricType::kCounter,
              {counterMetric(1234567, {{"code", "200"}, {"method", "get"}}),
               [] {
                 Metric m = counterMetric(-0.0, {{"code", "500"}, {"method", "post"}});
                 m.timestampMs = -1500;
                 return m;
               }()}),
       "# HELP requests_total Requests.\n"
       "# TYPE requests_total counter\n"
       "requests_total{code=\"200\",method=\"get\"} 1.234567e+06\n"
       "requests_total{code=\"500\",method=\"post\"} 0 -1500\n"},
      {"untyped", family("u", "U.", MetricType::kUntyped, {untypedMetric(std::nan(""))}),
       "# HELP u U.\n# TYPE u untyped\nu NaN\n"},
      {"summary with five quantiles",
       family("gc_seconds", "GC pauses.", MetricType::kSummary,
              {summaryMetric(1234567, 0.5,
                             {{0, 0.001}, {0.25, 0.002}, {0.5, 0.003}, {0.75, 0.004}, {1, 1e-5}})}),
       "# HELP gc_seconds GC pauses.\n"
       "# TYPE gc_seconds summary\n"
       "gc_seconds{quantile=\"0\"} 0.001\n"
       "gc_seconds{quantile=\"0.25\"} 0.002\n"
       "gc_seconds{quantile=\"0.5\"} 0.003\n"
       "gc_seconds{quantile=\"0.75\"} 0.004\n"
       "gc_seconds{quantile=\"1\"} 1e-05\n"
       "gc_seconds_sum 0.5\n"
       "gc_seconds_count 1.234567e+06\n"},
      {"summary with labels and a timestamp",
       family("s", "S.", MetricType::kSummary, {[] {
                Metric m = summaryMetric(2, 3, {{0.5, 1}}, {{"a", "x"}});
                m.timestampMs = 1700000000000;
                return m;
              }()}),
       "# HELP s S.\n# TYPE s summary\n"
       "s{a=\"x\",quantile=\"0.5\"} 1 1700000000000\n"
       "s_sum{a=\"x\"} 3 1700000000000\n"
       "s_count{a=\"x\"} 2 1700000000000\n"},
      {"histogram without +Inf bucket",
       family("h", "H.", MetricType::kHistogram,
              {histogramMetric(7, 12.5, {{0.1, 1}, {1, 3}, {10, 5}}, {{"path", "/"}})}),
       "# HELP h H.\n# TYPE h histogram\n"
       "h_bucket{path=\"/\",le=\"0.1\"} 1\n"
       "h_bucket{path=\"/\",le=\"1\"} 3\n"
       "h_bucket{path=\"/\",le=\"10\"} 5\n"
       "h_bucket{path=\"/\",le=\"+Inf\"} 7\n"
       "h_sum{path=\"/\"} 12.5\n"
       "h_count{path=\"/\"} 7\n"},
      {"histogram with +Inf bucket",
       family("h", "H.", MetricType::kHistogram, {histogramMetric(7, 1, {{-1, 0}, {kInf, 6}})}),
       "# HELP h H.\n# TYPE h histogram\n"
       "h_bucket{le=\"-1\"} 0\n"
       "h_bucket{le=\"+Inf\"} 6\n"
       "h_sum 1\n"
       "h_count 7\n"},
      {"unset fields read as zero, no help line without help",
       [] {
         MetricFamily f;
         f.name = "z";
         Metric gaugeNoValue;
         gaugeNoValue.gauge = GaugeValue{};
         gaugeNoValue.label.push_back(LabelPair{"a", std::nullopt});
         f.type = MetricType::kGauge;
         f.metric = {gaugeNoValue};
         return f;
       }(),
       "# TYPE z gauge\nz{a=\"\"} 0\n"},
      {"unset type is a counter",
       [] {
         MetricFamily f = family("c", "C.", MetricType::kCounter, {counterMetric(2)});
         f.type.reset();
         return f;
       }(),
       "# HELP c C.\n# TYPE c counter\nc 2\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.family), c.expected) << c.label;
}

TEST(TextEncoder, EscapesHelpAndLabelValuesDifferently) {
  struct Case {
    std::string input, help, labelValue;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {"a\"b", "a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"a\nb", "a\\nb", "a\\nb"},
      {"\"\\\n", "\"\\\\\\n", "\\\"\\\\\\n"},
      {"tab\tcr\r\xc2\xb0", "tab\tcr\r\xc2\xb0", "tab\tcr\r\xc2\xb0"},
  };
  for (const Case& c : cases) {
    std::string help, value;
    appendEscapedHelp(help, c.input);
    appendEscapedLabelValue(value, c.input);
    EXPECT_EQ(help, c.help) << c.input;
    EXPECT_EQ(value, c.labelValue) << c.input;
  }
  MetricFamily f = family("m", "back\\slash\nnew \"line\"", MetricType::kGauge,
                          {gaugeMetric(1, {{"l", "q\"b\\n\n"}})});
  EXPECT_EQ(text(f),
            "# HELP m back\\\\slash\\nnew \"line\"\n# TYPE m gauge\nm{l=\"q\\\"b\\\\n\\n\"} 1\n");
}

TEST(TextEncoder, RejectsMalformedFamilies) {
  struct Case {
    const char* label;
    MetricFamily family;
    const char* error;
    const char* written;  // what stays in the buffer
  } cases[] = {
      {"no metrics", family("m", "h", MetricType::kGauge, {}),
       "MetricFamily has no metrics: name:\"m\" help:\"h\" type:GAUGE ", ""},
      {"empty name", family("", "h", MetricType::kGauge, {gaugeMetric(1)}),
       "MetricFamily has no name: name:\"\" help:\"h\" type:GAUGE metric:<gauge:<value:1 > > ", ""},
      {"unset name",
       [] {
         MetricFamily f = family("", "h", MetricType::kGauge, {gaugeMetric(1)});
         f.name.reset();
         return f;
       }(),
       "MetricFamily has no name: help:\"h\" type:GAUGE metric:<gauge:<value:1 > > ", ""},
      {"unknown type", family("m", "h", static_cast<MetricType>(7), {gaugeMetric(1)}),
       "unknown metric type 7", ""},
      {"negative type", family("m", "h", static_cast<MetricType>(-2), {gaugeMetric(1)}),
       "unknown metric type -2", ""},
      {"counter expected, second metric a gauge",
       family("m", "h", MetricType::kCounter, {counterMetric(1), gaugeMetric(2, {{"a", "b"}})}),
       "expected counter in metric m label:<name:\"a\" value:\"b\" > gauge:<value:2 > ",
       "# HELP m h\n# TYPE m counter\nm 1\n"},
      {"gauge expected", family("m", "h", MetricType::kGauge, {counterMetric(1)}),
       "expected gauge in metric m counter:<value:1 > ", "# HELP m h\n# TYPE m gauge\n"},
      {"summary expected", family("m", "h", MetricType::kSummary, {gaugeMetric(1)}),
       "expected summary in metric m gauge:<value:1 > ", "# HELP m h\n# TYPE m summary\n"},
      {"untyped expected", family("m", "h", MetricType::kUntyped, {gaugeMetric(1)}),
       "expected untyped in metric m gauge:<value:1 > ", "# HELP m h\n# TYPE m untyped\n"},
      {"histogram expected", family("m", "h", MetricType::kHistogram, {Metric{}}),
       "expected histogram in metric m ", "# HELP m h\n# TYPE m histogram\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    auto result = encode(c.family, Format::kText, out);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().text, c.error) << c.label;
    EXPECT_EQ(out, c.written) << c.label;
  }
}

TEST(TextEncoder, AppendsAfterExistingBytes) {
  std::string out = "prefix\n";
  ASSERT_TRUE(encode(family("a", "A.", MetricType::kGauge, {gaugeMetric(1)}), Format::kText, out));
  ASSERT_TRUE(encode(family("b", "B.", MetricType::kGauge, {gaugeMetric(2)}), Format::kText, out));
  EXPECT_EQ(out, "prefix\n# HELP a A.\n# TYPE a gauge\na 1\n# HELP b B.\n# TYPE b gauge\nb 2\n");
}

}  // namespace
}  // namespace voltkeeper::metrics
