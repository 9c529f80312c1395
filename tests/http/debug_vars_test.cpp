#include "http/debug_vars.h"

#include <gtest/gtest.h>

#include <limits>

namespace voltkeeper::http {
namespace {

TEST(DebugVars, EscapesJsonStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f", "\"\\u0008\\u000c\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8B",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8B\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"a\xFFz", "\"a\\ufffdz\""},
      {"\xC3", "\"\\ufffd\""},                                   // truncated sequence
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},                        // overlong
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // surrogate
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"\xE2\x82x", "\"\\ufffd\\ufffdx\""},
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(DebugVars, WritesShortestFloats) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {0.5, "0.5"},
      {1, "1"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-9, "1.5e-9"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-0.25, "-0.25"},
      {0.0001234, "0.0001234"},
      {1e-300, "1e-300"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonFloat(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(DebugVars, DocumentShape) {
  metrics::MemStats stats;
  stats.alloc = 1;
  stats.pauseTotalNs = 18446744073709551615u;
  stats.pauseNs[0] = 7;
  stats.pauseEnd[255] = 9;
  stats.numGc = 4294967295u;
  stats.gcCpuFraction = 0.125;
  stats.enableGc = true;
  stats.bySize[0] = {8, 2, 1};
  stats.bySize[60] = {32768, 3, 0};
  std::string doc = debugVarsDocument({"/usr/bin/voltkeeper", "-ups", "<x>"}, stats);

  std::string zeros255;
  for (int i = 0; i < 255; ++i) zeros255 += ",0";
  std::string sizes = "[{\"Size\":8,\"Mallocs\":2,\"Frees\":1}";
  for (int i = 1; i < 60; ++i) sizes += ",{\"Size\":0,\"Mallocs\":0,\"Frees\":0}";
  sizes += ",{\"Size\":32768,\"Mallocs\":3,\"Frees\":0}]";
  std::string want =
      "{\n\"cmdline\": [\"/usr/bin/voltkeeper\",\"-ups\",\"\\u003cx\\u003e\"],\n"
      "\"memstats\": "
      "{\"Alloc\":1,\"TotalAlloc\":0,\"Sys\":0,\"Lookups\":0,\"Mallocs\":0,\"Frees\":0,"
      "\"HeapAlloc\":0,\"HeapSys\":0,\"HeapIdle\":0,\"HeapInuse\":0,\"HeapReleased\":0,"
      "\"HeapObjects\":0,"
      "\"StackInuse\":0,\"StackSys\":0,\"MSpanInuse\":0,\"MSpanSys\":0,\"MCacheInuse\":0,"
      "\"MCacheSys\":0,"
      "\"BuckHashSys\":0,\"GCSys\":0,\"OtherSys\":0,\"NextGC\":0,\"LastGC\":0,"
      "\"PauseTotalNs\":18446744073709551615,"
      "\"PauseNs\":[7" +
      zeros255 + "],\"PauseEnd\":[0" + zeros255.substr(0, zeros255.size() - 2) +
      ",9],"
      "\"NumGC\":4294967295,\"NumForcedGC\":0,\"GCCPUFraction\":0.125,\"EnableGC\":true,"
      "\"DebugGC\":false,"
      "\"BySize\":" +
      sizes + "}\n}\n";
  EXPECT_EQ(doc, want);
}

TEST(DebugVars, HandlerSetsNoContentLength) {
  Response response = serveDebugVars({"voltkeeper"});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.fields, (Fields{{"Content-Type", "application/json; charset=utf-8"}}));
  EXPECT_TRUE(
      response.body.starts_with("{\n\"cmdline\": [\"voltkeeper\"],\n\"memstats\": {\"Alloc\":"));
  EXPECT_TRUE(response.body.ends_with("}]}\n}\n"));
}

}  // namespace
}  // namespace voltkeeper::http
