/*
 * Checks the exact bytes that metric families and single metrics turn into in the two protobuf
 * text forms, the indented one and the one-line compact one. Records are built with the helpers
 * from records.h or filled in by hand where a field has to stay unset, then passed to encode,
 * compactText or appendProtoTextString, and the result is compared with a literal. The tests share
 * no state, so they can run in any order. The last test compares the content type strings that go
 * with the formats.
 */
#include "metrics/proto_text_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metrics/format.h"
#include "records.h"

namespace voltkeeper::metrics {
namespace {

using namespace testing;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Each call starts from an empty string, so the comparisons cover the whole output, including its
// end. A failed encode is recorded without stopping the test, and whatever was written so far is
// returned and compared as well.
std::string encoded(const MetricFamily& f, Format format) {
  std::string out;
  EXPECT_TRUE(encode(f, format, out));
  return out;
}

TEST(ProtoTextEncoder, WritesTheGaugeExampleInBothForms) {
  MetricFamily f = family("battery_charge", "Current battery charge (percent)", MetricType::kGauge,
                          {gaugeMetric(100)});
  // The indented form ends a family with an empty line, which is why the expected text closes with
  // a second newline after the last bracket.
  EXPECT_EQ(encoded(f, Format::kProtoText),
            "name: \"battery_charge\"\n"
            "help: \"Current battery charge (percent)\"\n"
            "type: GAUGE\n"
            "metric: <\n"
            "  gauge: <\n"
            "    value: 100\n"
            "  >\n"
            ">\n"
            "\n");
  // In the compact form a space follows each field and each closing bracket, so two nested
  // messages end in "> > " and a space stands before the final newline.
  EXPECT_EQ(encoded(f, Format::kProtoCompact),
            "name:\"battery_charge\" help:\"Current battery charge (percent)\" type:GAUGE "
            "metric:<gauge:<value:100 > > \n");
}

TEST(ProtoTextEncoder, WritesNestedFieldsInDeclarationOrder) {
  // The helper takes buckets as bound and cumulative count, but the output has cumulative_count
  // first. The negative zero has to keep its sign and come out as "-0".
  Metric withEverything = histogramMetric(3, -0.0, {{0.5, 1}, {kInf, 3}}, {{"a", "x"}});
  withEverything.timestampMs = -5;
  // This metric now has a gauge and a histogram at once. Both are expected in the output, because
  // the encoder goes by which fields are set and not by the family's type.
  withEverything.gauge = GaugeValue{std::nan("")};
  // The second metric holds a summary although the family says histogram, and it is written all
  // the same. With it the infinities of both signs are covered: inf as a bucket bound and -inf as
  // a quantile value.
  MetricFamily f = family("h", "H", MetricType::kHistogram,
                          {withEverything, summaryMetric(0, 0, {{0.99, -kInf}})});
  EXPECT_EQ(encoded(f, Format::kProtoText),
            "name: \"h\"\n"
            "help: \"H\"\n"
            "type: HISTOGRAM\n"
            "metric: <\n"
            "  label: <\n"
            "    name: \"a\"\n"
            "    value: \"x\"\n"
            "  >\n"
            "  gauge: <\n"
            "    value: nan\n"
            "  >\n"
            "  histogram: <\n"
            "    sample_count: 3\n"
            "    sample_sum: -0\n"
            "    bucket: <\n"
            "      cumulative_count: 1\n"
            "      upper_bound: 0.5\n"
            "    >\n"
            "    bucket: <\n"
            "      cumulative_count: 3\n"
            "      upper_bound: inf\n"
            "    >\n"
            "  >\n"
            "  timestamp_ms: -5\n"
            ">\n"
            "metric: <\n"
            "  summary: <\n"
            "    sample_count: 0\n"
            "    sample_sum: 0\n"
            "    quantile: <\n"
            "      quantile: 0.99\n"
            "      value: -inf\n"
            "    >\n"
            "  >\n"
            ">\n"
            "\n");
  EXPECT_EQ(encoded(f, Format::kProtoCompact),
            "name:\"h\" help:\"H\" type:HISTOGRAM metric:<label:<name:\"a\" value:\"x\" > "
            "gauge:<value:nan > histogram:<sample_count:3 sample_sum:-0 "
            "bucket:<cumulative_count:1 upper_bound:0.5 > bucket:<cumulative_count:3 "
            "upper_bound:inf > > timestamp_ms:-5 > metric:<summary:<sample_count:0 sample_sum:0 "
            "quantile:<quantile:0.99 value:-inf > > > \n");
}

// A field that is set to zero or to an empty string is written, and a field that was never set is
// not. A message that is present but has nothing set inside still appears, as empty brackets.
TEST(ProtoTextEncoder, LeavesOutUnsetFieldsAndKeepsSetZeros) {
  MetricFamily f;
  Metric m;
  // The counter is present but its value is not, so "counter:<>" is expected. The untyped value
  // below is set to 0 and gives "untyped:<value:0 >".
  m.counter = CounterValue{};
  m.untyped = UntypedValue{0};
  // The name is unset and disappears, while the empty value is set and is written as a pair of
  // quotes.
  m.label.push_back(LabelPair{std::nullopt, ""});
  m.summary = Summary{};
  m.summary->quantile.push_back(Quantile{});
  m.timestampMs = 0;
  // Name, help and type of the family stay unset, so the output begins directly with the first
  // metric. The second metric is empty and still gets its own brackets, which keeps the number of
  // metrics visible.
  f.metric = {m, Metric{}};
  // compactText stops after the last field's space, whereas encode with the compact format adds a
  // newline after it.
  EXPECT_EQ(compactText(f),
            "metric:<label:<value:\"\" > counter:<> summary:<quantile:<> > untyped:<value:0 > "
            "timestamp_ms:0 > metric:<> ");
  EXPECT_EQ(encoded(f, Format::kProtoText),
            "metric: <\n  label: <\n    value: \"\"\n  >\n  counter: <\n  >\n  summary: <\n"
            "    quantile: <\n    >\n  >\n  untyped: <\n    value: 0\n  >\n  timestamp_ms: 0\n"
            ">\nmetric: <\n>\n\n");
}

TEST(ProtoTextEncoder, GivesTheCompactFormOfAMetric) {
  // For a single metric the fields stand at the top level, without the "metric:<" wrapper they
  // have inside a family. An empty metric therefore gives an empty string.
  EXPECT_EQ(compactText(gaugeMetric(1)), "gauge:<value:1 > ");
  EXPECT_EQ(compactText(counterMetric(0.25, {{"k", "v\n"}})),
            "label:<name:\"k\" value:\"v\\n\" > counter:<value:0.25 > ");
  EXPECT_EQ(compactText(Metric{}), "");
}

TEST(ProtoTextEncoder, EscapesStrings) {
  struct Case {
    // Bytes outside printable ASCII become three octal digits: 0xc2 is 3*64 + 0*8 + 2, hence \302.
    // The degree sign's literal is split before the C, which would otherwise be read as another
    // hex digit. The last input passes its length of 5, because a plain C string would end at its
    // leading zero byte.
    std::string input, expected;
  } cases[] = {
      {"", "\"\""},
      {"plain text ~!", "\"plain text ~!\""},
      {"\n\r\t\"\\", "\"\\n\\r\\t\\\"\\\\\""},
      {"'single'", "\"'single'\""},
      {"degrees \xc2\xb0"
       "C",
       "\"degrees \\302\\260C\""},
      {std::string("\0\x01\x1f\x7f\xff", 5), "\"\\000\\001\\037\\177\\377\""},
  };
  for (const Case& c : cases) {
    std::string out;
    appendProtoTextString(out, c.input);
    EXPECT_EQ(out, c.expected) << c.input;
  }
}

TEST(ProtoTextEncoder, WritesTypesByNameOrNumber) {
  struct Case {
    // Kept as a plain number so that the table can hold 5 and -1, which have no name and are
    // expected to come out as decimal digits.
    int32_t type;
    const char* name;
  } cases[] = {{0, "COUNTER"},   {1, "GAUGE"}, {2, "SUMMARY"}, {3, "UNTYPED"},
               {4, "HISTOGRAM"}, {5, "5"},     {-1, "-1"}};
  for (const Case& c : cases) {
    const auto type = static_cast<MetricType>(c.type);
    EXPECT_EQ(typeName(type), c.name);
    // With nothing but the type set, the output is that one field followed by the end of the
    // family: an empty line in the indented form, a space and a newline in the compact one.
    MetricFamily f;
    f.type = type;
    EXPECT_EQ(encoded(f, Format::kProtoText), std::string("type: ") + c.name + "\n\n");
    EXPECT_EQ(encoded(f, Format::kProtoCompact), std::string("type:") + c.name + " \n");
  }
}

TEST(Encode, NamesEachFormatsContentType) {
  // These strings are compared in full because a scraper picks its parser by them; the three
  // protobuf formats differ in the encoding parameter alone.
  EXPECT_EQ(contentType(Format::kText), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(contentType(Format::kProtoDelimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
  EXPECT_EQ(contentType(Format::kProtoText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=text");
  EXPECT_EQ(contentType(Format::kProtoCompact),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=compact-text");
}

}  // namespace
}  // namespace voltkeeper::metrics
