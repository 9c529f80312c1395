// Decodes the encoders' output with the protobuf library's own parsers and compares the
// messages with the records they came from.
#include <gtest/gtest.h>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <cmath>
#include <limits>
#include <vector>

#include "metrics.pb.h"
#include "metrics/format.h"
#include "records.h"

namespace voltkeeper::metrics {
namespace {

using namespace testing;
namespace pb = io::prometheus::client;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The message holding exactly the fields that are set in the record.
pb::MetricFamily toMessage(const MetricFamily& f) {
  pb::MetricFamily out;
  if (f.name) out.set_name(*f.name);
  if (f.help) out.set_help(*f.help);
  // The cast carries the number over unchanged, so the record's enumerators must have the same
  // values as those of the protobuf enum.
  if (f.type) out.set_type(static_cast<pb::MetricType>(*f.type));
  for (const Metric& m : f.metric) {
    pb::Metric* pm = out.add_metric();
    for (const LabelPair& l : m.label) {
      pb::LabelPair* pl = pm->add_label();
      if (l.name) pl->set_name(*l.name);
      if (l.value) pl->set_value(*l.value);
    }
    if (m.gauge) {
      // Calling the mutable accessor creates the submessage even when no value follows. A gauge
      // that is present but has no value thus stays distinct from a missing gauge, and the kinds
      // below rely on the same effect.
      pm->mutable_gauge();
      if (m.gauge->value) pm->mutable_gauge()->set_value(*m.gauge->value);
    }
    if (m.counter) {
      pm->mutable_counter();
      if (m.counter->value) pm->mutable_counter()->set_value(*m.counter->value);
    }
    if (m.untyped) {
      pm->mutable_untyped();
      if (m.untyped->value) pm->mutable_untyped()->set_value(*m.untyped->value);
    }
    if (m.summary) {
      pb::Summary* s = pm->mutable_summary();
      if (m.summary->sampleCount) s->set_sample_count(*m.summary->sampleCount);
      if (m.summary->sampleSum) s->set_sample_sum(*m.summary->sampleSum);
      // Quantiles, like buckets and labels, are added in record order and even when they are
      // empty, because repeated entries are compared by position and number.
      for (const Quantile& q : m.summary->quantile) {
        pb::Quantile* pq = s->add_quantile();
        if (q.quantile) pq->set_quantile(*q.quantile);
        if (q.value) pq->set_value(*q.value);
      }
    }
    if (m.histogram) {
      pb::Histogram* h = pm->mutable_histogram();
      if (m.histogram->sampleCount) h->set_sample_count(*m.histogram->sampleCount);
      if (m.histogram->sampleSum) h->set_sample_sum(*m.histogram->sampleSum);
      for (const Bucket& b : m.histogram->bucket) {
        pb::Bucket* pbk = h->add_bucket();
        if (b.cumulativeCount) pbk->set_cumulative_count(*b.cumulativeCount);
        if (b.upperBound) pbk->set_upper_bound(*b.upperBound);
      }
    }
    if (m.timestampMs) pm->set_timestamp_ms(*m.timestampMs);
  }
  return out;
}

// Families covering every field, set zeros, unset fields and the special doubles.
std::vector<MetricFamily> sampleFamilies() {
  std::vector<MetricFamily> out;
  out.push_back(family("battery_charge", "Current battery charge (percent)", MetricType::kGauge,
                       {gaugeMetric(100)}));
  // The help text is split after \xb0 because C is a hexadecimal digit and would be read as part
  // of the escape. The values cover negative zero, NaN, both infinities and the smallest subnormal
  // double, and one timestamp is negative.
  out.push_back(family("ups_temp",
                       "UPS Temperature (degrees \xc2\xb0"
                       "C)\n\t\"q\" \\",
                       MetricType::kGauge,
                       {gaugeMetric(-0.0, {{"a", ""}, {"b", "\xe2\x82\xac\x01"}}, -1),
                        gaugeMetric(std::nan(""), {}, 1700000000123), gaugeMetric(kInf),
                        gaugeMetric(-kInf), gaugeMetric(1e-5), gaugeMetric(1234567),
                        gaugeMetric(std::numeric_limits<double>::denorm_min())}));
  out.push_back(
      family("requests_total", "Requests.", MetricType::kCounter,
             {counterMetric(0, {{"code", "200"}}), counterMetric(7.5, {{"code", "500"}})}));
  // The largest 64-bit count needs the full ten bytes of a varint, and it would not survive a
  // detour through a signed or floating-point type.
  out.push_back(family("gc_seconds", "GC.", MetricType::kSummary,
                       {summaryMetric(std::numeric_limits<uint64_t>::max(), 0.25,
                                      {{0, 0}, {0.25, 1e-9}, {0.5, 2}, {0.75, 3}, {1, 4}})}));
  out.push_back(
      family("h", "H.", MetricType::kHistogram,
             {histogramMetric(9, 3.5, {{0.1, 0}, {1, 4}, {kInf, 9}}), histogramMetric(0, 0, {})}));
  out.push_back(family("u", "U.", MetricType::kUntyped, {untypedMetric(42)}));
  // This family has no name, help or type. Its first metric holds a gauge without a value, a
  // summary with one empty quantile and a label with a value but no name, and its second metric is
  // wholly empty. Together they show whether unset fields stay unset instead of turning into zeros
  // or empty strings.
  MetricFamily sparse;
  Metric m;
  m.gauge = GaugeValue{};
  m.summary = Summary{};
  m.summary->quantile.push_back(Quantile{});
  m.label.push_back(LabelPair{std::nullopt, "v"});
  sparse.metric = {m, Metric{}};
  out.push_back(sparse);
  return out;
}

std::string encodeAll(const std::vector<MetricFamily>& families, Format format) {
  std::string out;
  // The output string is shared by all families, so their encodings follow one another in order.
  // EXPECT_TRUE does not stop the loop, so a failed family is reported and the later ones are
  // still encoded.
  for (const MetricFamily& f : families) EXPECT_TRUE(encode(f, format, out));
  return out;
}

TEST(DecodeProto, DelimitedOutputParsesBackAndMatchesTheLibrarysEncoding) {
  const std::vector<MetricFamily> families = sampleFamilies();
  const std::string out = encodeAll(families, Format::kProtoDelimited);

  // One stream serves the whole loop: each parse takes a length prefix and that many bytes,
  // leaving the stream at the next family. A wrong length would therefore also upset the families
  // after it.
  google::protobuf::io::ArrayInputStream stream(out.data(), static_cast<int>(out.size()));
  for (const MetricFamily& f : families) {
    SCOPED_TRACE(f.name.value_or("(no name)"));
    pb::MetricFamily parsed;
    // The flag tells an end of input between messages from one inside a message or its length. The
    // parse function returns false for both.
    bool cleanEof = false;
    ASSERT_TRUE(
        google::protobuf::util::ParseDelimitedFromZeroCopyStream(&parsed, &stream, &cleanEof));
    // Byte equality of the serialised forms also tells -0 from 0, NaN from NaN and set from
    // unset fields.
    const pb::MetricFamily expected = toMessage(f);
    EXPECT_EQ(parsed.SerializeAsString(), expected.SerializeAsString());
    EXPECT_EQ(parsed.ShortDebugString(), expected.ShortDebugString());
    EXPECT_TRUE(parsed.unknown_fields().empty());
  }
  pb::MetricFamily extra;
  bool cleanEof = false;
  // After the last family one more parse must fail with the flag set, which shows that no bytes
  // are left over.
  EXPECT_FALSE(
      google::protobuf::util::ParseDelimitedFromZeroCopyStream(&extra, &stream, &cleanEof));
  EXPECT_TRUE(cleanEof);

  // The library writes known fields in field-number order too, so the bytes agree exactly.
  std::string libraryBytes;
  {
    google::protobuf::io::StringOutputStream sink(&libraryBytes);
    for (const MetricFamily& f : families) {
      ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(toMessage(f), &sink));
    }
  }
  EXPECT_EQ(out, libraryBytes);
}

TEST(DecodeProto, BothTextFormsParseBack) {
  for (Format format : {Format::kProtoText, Format::kProtoCompact}) {
    for (const MetricFamily& f : sampleFamilies()) {
      // Each family is encoded on its own because the text parser reads its whole input as one
      // message. Several families in one string would be merged or rejected.
      const std::string text = encodeAll({f}, format);
      SCOPED_TRACE(text);
      pb::MetricFamily parsed;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &parsed));
      // Comparing serialised bytes requires each double to survive the text form exactly,
      // including the sign of -0 and the smallest subnormal value.
      EXPECT_EQ(parsed.SerializeAsString(), toMessage(f).SerializeAsString());
    }
  }
}

}  // namespace
}  // namespace voltkeeper::metrics
