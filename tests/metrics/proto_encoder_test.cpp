/*
 * Pins the delimited protobuf encoding of metric families to exact bytes. Each test builds a
 * family, encodes it and compares the output with a hand-written string of tags, lengths and
 * values. Together they cover field order, the difference between unset fields and fields set to
 * zero, multi-byte varints, and appending to a buffer that already has content.
 */
#include "metrics/proto_encoder.h"

#include <gtest/gtest.h>

#include "metrics/format.h"
#include "records.h"

namespace voltkeeper::metrics {
namespace {

using namespace testing;

std::string delimited(const MetricFamily& f) {
  std::string out;
  EXPECT_TRUE(encode(f, Format::kProtoDelimited, out));
  return out;
}

// Takes ints so that values above 127 can be listed without narrowing errors. Bytes are appended
// one at a time, so zeros stay in the string instead of ending it.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(ProtoEncoder, WritesAGaugeFamilyByteForByte) {
  MetricFamily f = family("battery_charge", "Current battery charge (percent)", MetricType::kGauge,
                          {gaugeMetric(100)});
  // The leading 65 counts the bytes after it: 16 for the name, 34 for the help, 2 for the type and
  // 13 for the metric. Each tag is the field number times 8 plus the wire type, so 0x22 is field
  // 4, length-delimited. The double 100 is stored little-endian, hence 0x59, 0x40 at the end.
  const std::string expected = bytes({65, 0x0a, 14}) + "battery_charge" + bytes({0x12, 32}) +
                               "Current battery charge (percent)" +
                               bytes({0x18, 1,                               // type GAUGE
                                      0x22, 11,                              // metric
                                      0x12, 9,                               // gauge
                                      0x09, 0, 0, 0, 0, 0, 0, 0x59, 0x40});  // value 100
  EXPECT_EQ(delimited(f), expected);
}

TEST(ProtoEncoder, WritesFieldsByNumberAndKeepsSetZeros) {
  struct Case {
    const char* label;
    MetricFamily family;
    std::string expected;
  } cases[] = {
      {"empty family", MetricFamily{}, bytes({0})},
      {"empty strings and zero type",
       [] {
         MetricFamily f;
         f.name = "";
         f.help = "";
         f.type = MetricType::kCounter;
         return f;
       }(),
       bytes({6, 0x0a, 0, 0x12, 0, 0x18, 0})},
      {"type outside the enum: int32 varint, negative sign-extended to ten bytes",
       [] {
         MetricFamily f;
         f.type = static_cast<MetricType>(-1);
         return f;
       }(),
       bytes({11, 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"timestamp before histogram, negative timestamp ten bytes, zero count kept",
       [] {
         MetricFamily f;
         Metric m;
         m.histogram = Histogram{};
         // A count set to zero must still be written, as 0x08, 0; only an unset optional is left
         // out.
         m.histogram->sampleCount = 0;
         // 300 needs two varint bytes: its low seven bits, 44, with the continuation bit give
         // 0xac, and the remaining 2 follows. Without an upper bound the bucket is just three
         // bytes.
         m.histogram->bucket.push_back(Bucket{300, std::nullopt});
         m.timestampMs = -1;
         // Members are filled out of order on purpose of the check: the output must follow field
         // numbers, with label 1, counter 3, timestamp 6 and histogram 7.
         m.counter = CounterValue{0};
         m.label.push_back(LabelPair{"a", ""});
         f.metric = {m, Metric{}};
         return f;
       }(),
       // clang-format off
       bytes({42, 0x22, 38,
              0x0a, 5, 0x0a, 1, 'a', 0x12, 0,                                    // label a=""
              0x1a, 9, 0x09, 0, 0, 0, 0, 0, 0, 0, 0,                             // counter 0
              0x30, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,  // timestamp -1
              0x3a, 7, 0x08, 0, 0x1a, 3, 0x08, 0xac, 0x02,                       // histogram
              0x22, 0})},                                                        // empty metric
      // clang-format on
      {"summary quantiles in list order, unset quantile value left out",
       [] {
         MetricFamily f;
         f.metric = {summaryMetric(1, 0.5, {{1, 2}, {0.5, 3}})};
         // Index 1 is the 0.5 quantile, so its message shrinks from 18 bytes to 9. With the sum
         // unset too, the summary takes 2 + 20 + 11 = 33 bytes.
         f.metric[0].summary->quantile[1].value.reset();
         f.metric[0].summary->sampleSum.reset();
         return f;
       }(),
       // clang-format off
       bytes({37, 0x22, 35, 0x22, 33, 0x08, 1,                              // count 1
              0x1a, 18, 0x09, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f,                 // quantile 1
                        0x11, 0, 0, 0, 0, 0, 0, 0, 0x40,                    //   value 2
              0x1a, 9, 0x09, 0, 0, 0, 0, 0, 0, 0xe0, 0x3f})},               // quantile 0.5
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(delimited(c.family), c.expected) << c.label;
}

TEST(ProtoEncoder, PrefixesLongMessagesWithMultiByteLength) {
  MetricFamily f;
  // A varint byte holds seven bits, so lengths from 128 up need a second one. Here this applies to
  // both the message length and the string length inside it.
  f.help = std::string(300, 'h');
  const std::string out = delimited(f);
  // 303 bytes of message: 0xaf 0x02, then tag, length 300 (0xac 0x02), then the text.
  ASSERT_EQ(out.size(), 2u + 303u);
  EXPECT_EQ(out.substr(0, 5), bytes({0xaf, 0x02, 0x12, 0xac, 0x02}));
}

TEST(ProtoEncoder, AppendsFamiliesWithoutSeparator) {
  std::string out = "x";
  // The existing "x" must survive, since the encoder appends. Each family takes 3 + 3 + 2 = 8
  // bytes after its length, and that length is the only boundary between messages.
  encodeDelimited(family("a", "b", MetricType::kGauge, {}), out);
  encodeDelimited(family("c", "d", MetricType::kGauge, {}), out);
  EXPECT_EQ(out, "x" + bytes({8, 0x0a, 1, 'a', 0x12, 1, 'b', 0x18, 1}) +
                     bytes({8, 0x0a, 1, 'c', 0x12, 1, 'd', 0x18, 1}));
}

}  // namespace
}  // namespace voltkeeper::metrics
