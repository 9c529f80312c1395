#include "http/metrics_endpoint.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <thread>

namespace voltkeeper::http {
namespace {

using metrics::Format;
using metrics::Gathered;
using metrics::MetricFamily;

MetricFamily family(std::string name) {
  MetricFamily f;
  f.name = std::move(name);
  return f;
}

// Writes "<format number>:<name>\n" per family, and fails on a family called "bad".
Result<void> fakeEncode(const MetricFamily& f, Format format, std::string& out) {
  if (*f.name == "bad") {
    out += "partial";
    return fail("bad family");
  }
  out += std::to_string(static_cast<int>(format)) + ":" + *f.name + "\n";
  return {};
}

Request scrape(FieldViews fields = {}) {
  Request request;
  request.method = "GET";
  request.target = "/metrics";
  request.fields = std::move(fields);
  return request;
}

std::string fieldOf(const Response& response, std::string_view name) {
  for (const auto& [key, value] : response.fields) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return "<absent>";
}

std::string gunzip(const std::string& compressed) {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  std::string out(1 << 20, '\0');
  std::size_t size = 0;
  libdeflate_result result = libdeflate_gzip_decompress(
      decompressor, compressed.data(), compressed.size(), out.data(), out.size(), &size);
  libdeflate_free_decompressor(decompressor);
  EXPECT_EQ(result, LIBDEFLATE_SUCCESS);
  out.resize(size);
  return out;
}

const GatherFn kTwoFamilies = [] { return Gathered{{family("a"), family("b")}, std::nullopt}; };

TEST(MetricsEndpoint, EncodesEveryFamilyInTheNegotiatedFormat) {
  Response response = serveMetrics(scrape(), kTwoFamilies, fakeEncode);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "0:a\n0:b\n");
  EXPECT_EQ(response.fields,
            (Fields{{"Content-Length", "8"},
                    {"Content-Type", std::string(metrics::contentType(Format::kText))}}));

  Response delimited = serveMetrics(
      scrape({{"Accept",
               "application/"
               "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"},
              {"Accept", "text/plain"}}),
      kTwoFamilies, fakeEncode);
  EXPECT_EQ(delimited.body, "1:a\n1:b\n");
  EXPECT_EQ(fieldOf(delimited, "Content-Type"), metrics::contentType(Format::kProtoDelimited));
}

// The thread keeps its gathered record from scrape to scrape for the storage alone: each
// answer holds what its own gathering gave, also after an error and after a larger one.
TEST(MetricsEndpoint, EachScrapeServesOnlyItsOwnGathering) {
  std::vector<Gathered> rounds = {
      Gathered{{family("a"), family("b"), family("c")}, std::nullopt},
      Gathered{{family("x")}, Error{"broken"}},
      Gathered{{family("d")}, std::nullopt},
      Gathered{{}, std::nullopt},
  };
  std::vector<std::string> bodies;
  for (const Gathered& round : rounds) {
    GatherIntoFn gather = [&](Gathered& out) {
      out.families = round.families;
      out.error = round.error;
    };
    bodies.push_back(serveMetrics(scrape(), gather, fakeEncode).body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "0:a\n0:b\n0:c\n",
                        "An error has occurred during metrics gathering:\n\nbroken\n", "0:d\n", ""}));
}

TEST(MetricsEndpoint, OnlyTheFirstAcceptFieldCounts) {
  Response response = serveMetrics(
      scrape({{"accept", "text/plain"},
              {"Accept",
               "application/"
               "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text"}}),
      kTwoFamilies, fakeEncode);
  EXPECT_EQ(response.body, "0:a\n0:b\n");
}

TEST(MetricsEndpoint, ErrorsBecomeThePlainText500) {
  const Fields errorFields{{"Content-Type", "text/plain; charset=utf-8"},
                           {"X-Content-Type-Options", "nosniff"}};
  Response gathering = serveMetrics(
      scrape({{"Accept-Encoding", "gzip"}}),
      [] {
        return Gathered{{family("a")}, Error{"collected metric \"x\" was collected before"}};
      },
      fakeEncode);
  EXPECT_EQ(gathering.status, 500);
  EXPECT_EQ(gathering.fields, errorFields);
  EXPECT_EQ(gathering.body,
            "An error has occurred during metrics gathering:\n\ncollected metric \"x\" was "
            "collected before\n");

  Response encoding = serveMetrics(
      scrape({{"Accept-Encoding", "gzip"}}),
      [] {
        return Gathered{{family("a"), family("bad"), family("c")}, std::nullopt};
      },
      fakeEncode);
  EXPECT_EQ(encoding.status, 500);
  EXPECT_EQ(encoding.fields, errorFields);
  EXPECT_EQ(encoding.body, "An error has occurred during metrics encoding:\n\nbad family\n");
}

TEST(MetricsEndpoint, GzipRoundTrip) {
  GatherFn many = [] {
    Gathered gathered;
    for (int i = 0; i < 2000; ++i)
      gathered.families.push_back(family("family_" + std::to_string(i)));
    return gathered;
  };
  Response plain = serveMetrics(scrape(), many, fakeEncode);
  Response compressed =
      serveMetrics(scrape({{"Accept-Encoding", "deflate, gzip"}}), many, fakeEncode);
  EXPECT_EQ(compressed.status, 200);
  EXPECT_EQ(compressed.fields,
            (Fields{{"Content-Encoding", "gzip"},
                    {"Content-Length", std::to_string(compressed.body.size())},
                    {"Content-Type", std::string(metrics::contentType(Format::kText))}}));
  ASSERT_GE(compressed.body.size(), 18u);
  EXPECT_EQ(compressed.body.substr(0, 10),
            std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10));
  EXPECT_LT(compressed.body.size(), plain.body.size() / 4);
  EXPECT_EQ(gunzip(compressed.body), plain.body);
  EXPECT_EQ(fieldOf(plain, "Content-Encoding"), "<absent>");
}

TEST(MetricsEndpoint, EmptyRegistry) {
  GatherFn none = [] { return Gathered{}; };
  Response plain = serveMetrics(scrape(), none, fakeEncode);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "");
  EXPECT_EQ(fieldOf(plain, "Content-Length"), "0");
  Response compressed = serveMetrics(scrape({{"Accept-Encoding", "gzip"}}), none, fakeEncode);
  EXPECT_EQ(compressed.status, 200);
  EXPECT_EQ(fieldOf(compressed, "Content-Length"), std::to_string(compressed.body.size()));
  EXPECT_EQ(gunzip(compressed.body), "");
}

TEST(MetricsEndpoint, CompressesOnManyThreadsAtOnce) {
  std::string input;
  for (int i = 0; i < 5000; ++i) input += "metric_" + std::to_string(i % 97) + " 1\n";
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) results[t] = *gzipCompress(input);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(gunzip(result), input);
}

}  // namespace
}  // namespace voltkeeper::http
