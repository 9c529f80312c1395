#include "http/negotiation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace voltkeeper::http {
namespace {

using metrics::Format;

constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

TEST(Negotiation, PicksTheFormatOfTheFirstMatchingEntry) {
  struct Case {
    const char* label;
    std::string accept;
    Format want;
  };
  const Case cases[] = {
      {"missing or empty", "", Format::kText},
      {"any", "*/*", Format::kText},
      {"unknown type", "application/json", Format::kText},
      {"delimited", kDelimited, Format::kProtoDelimited},
      {"text encoding",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       Format::kProtoText},
      {"compact text, spaces around parameters",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text",
       Format::kProtoCompact},
      {"q orders the entries",
       std::string(kDelimited) + ";q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
       Format::kProtoDelimited},
      {"higher q wins over header order", std::string("text/plain;q=0.5,") + kDelimited + ";q=0.4",
       Format::kText},
      {"equal q keeps header order", std::string("text/plain;q=0.5,") + kDelimited + ";q=0.5",
       Format::kText},
      {"equal q keeps header order, protobuf first",
       std::string(kDelimited) + ";q=0.5,text/plain;q=0.5", Format::kProtoDelimited},
      {"no encoding falls through to a later entry",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily," +
           std::string(kDelimited),
       Format::kProtoDelimited},
      {"no encoding alone",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily", Format::kText},
      {"wrong proto", "application/vnd.google.protobuf;proto=other;encoding=delimited",
       Format::kText},
      {"protobuf ignores version", std::string(kDelimited) + ";version=9", Format::kProtoDelimited},
      {"text version 0.0.3 does not match, text all the same",
       std::string("text/plain;version=0.0.3,") + kDelimited, Format::kProtoDelimited},
      {"text version 0.0.3 alone", "text/plain;version=0.0.3", Format::kText},
      {"text version empty matches", std::string("text/plain;version=,") + kDelimited,
       Format::kText},
      {"q not a number reads as 0 and still matches", "text/plain;q=abc", Format::kText},
      {"q=0 only sorts last", std::string("text/plain;q=0,") + kDelimited + ";q=0.1",
       Format::kProtoDelimited},
      {"q=0 entry still matches alone", std::string(kDelimited) + ";q=0", Format::kProtoDelimited},
      {"matching is case-sensitive",
       "Application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       Format::kText},
      {"Text/Plain does not match", std::string("Text/Plain,") + kDelimited,
       Format::kProtoDelimited},
      {"text wildcard never matches", std::string("text/*,") + kDelimited, Format::kProtoDelimited},
      {"bare star never matches", std::string("*,") + kDelimited, Format::kProtoDelimited},
      {"tab is not stripped",
       "\tapplication/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       Format::kText},
      {"three-part media range dropped",
       "application/vnd.google.protobuf/"
       "x;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       Format::kText},
      {"quoted value is not unquoted",
       "application/"
       "vnd.google.protobuf;proto=\"io.prometheus.client.MetricFamily\";encoding=delimited",
       Format::kText},
      {"repeated parameter keeps the last value",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text;"
       "encoding=delimited",
       Format::kProtoDelimited},
      {"q value with a space reads as 0", std::string("text/plain;q= 0.9,") + kDelimited + ";q=0.5",
       Format::kProtoDelimited},
      {"spaces around the media range and parameter names are stripped",
       std::string(" text / plain ; version = 0.0.4 ;q=0.2, * ,a/b;x, bad,") + kDelimited +
           ";q=0.1",
       Format::kText},
      {"NaN q ranks below every number", std::string(kDelimited) + ";q=nan,text/plain;q=-1",
       Format::kText},
      {"NaN q entry still matches alone", std::string(kDelimited) + ";q=nan",
       Format::kProtoDelimited},
      {"NaN q entries keep header order", std::string(kDelimited) + ";q=nan,text/plain;q=nan",
       Format::kProtoDelimited},
      {"last q counts", std::string(kDelimited) + ";q=0.9;q=0.1,text/plain;q=0.5", Format::kText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(negotiateFormat(c.accept), c.want) << c.label << ": " << c.accept;
  }
}

TEST(Negotiation, ReadsQualityAtSinglePrecision) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    float want;
  };
  const Case cases[] = {
      {"1", 1},       {"0.5", 0.5f},    {".5", 0.5f},    {"5.", 5},     {"+0.25", 0.25f},
      {"-1", -1},     {"1e-1", 0.1f},   {"0.1", 0.1f},   {"inf", kInf}, {"-Infinity", -kInf},
      {"1e39", kInf}, {"-1e39", -kInf}, {"1e999", kInf}, {"1e-50", 0},  {"1e-999", 0},
      {"abc", 0},     {"", 0},          {" 1", 0},       {"1 ", 0},     {"1e", 0},
      {"0x1p0", 0},   {"1_0", 0},       {"+", 0},        {"+-1", 0},    {"--1", 0},
      {"nan(1)", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseQuality(c.text), c.want) << '"' << c.text << '"';
  }
  EXPECT_TRUE(std::isnan(parseQuality("nan")));
}

TEST(Negotiation, GzipOnlyForAnExactElement) {
  struct Case {
    const char* header;
    bool want;
  };
  const Case cases[] = {
      {"gzip", true},
      {"deflate, gzip", true},
      {"deflate,gzip", true},
      {"gzip;q=0", true},
      {"\tgzip \t", true},
      {"\xC2\xA0gzip\xE2\x80\x83", true},  // no-break space, em space
      {"gzip ;q=1", false},
      {"GZIP", false},
      {"x-gzip", false},
      {"*", false},
      {"deflate", false},
      {"br", false},
      {"", false},
      {"gzipx", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gzipAccepted(c.header), c.want) << '"' << c.header << '"';
  }
}

}  // namespace
}  // namespace voltkeeper::http
