// The text format as a real Prometheus parser and linter read it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "list_collector.h"
#include "metrics/format.h"
#include "metrics/registry.h"
#include "service_families.h"

namespace voltkeeper::metrics {
namespace {

// The shell's exit status is 0 only if it finds promtool; the tests skip themselves otherwise.
bool havePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

struct CheckResult {
  // Is -1 when the command did not exit normally, for example when a signal ended it.
  int exitCode;
  std::string findings;
};

// Passes the body to promtool through a file on standard input and returns its exit code with
// everything it printed. Both files are removed before returning.
CheckResult promtoolCheck(const std::string& body) {
  // CTest runs the tests of this file in parallel processes: the pid keeps their files apart.
  const std::string base = ::testing::TempDir() + "voltkeeper_promtool_" + std::to_string(getpid());
  const std::string input = base + "_body.txt";
  const std::string findings = base + "_findings.txt";
  // The temporary stream closes at the end of this statement, so the body is flushed before
  // promtool reads it.
  std::ofstream(input, std::ios::binary) << body;
  // Standard error is redirected after standard output, so both end up in the findings file. The
  // quotes keep a temporary path with spaces in one piece.
  const std::string command = "promtool check metrics < '" + input + "' > '" + findings + "' 2>&1";
  const int status = std::system(command.c_str());
  std::stringstream text;
  // Inserting an empty file sets the fail bit on text, but str() still returns an empty string,
  // which is the result the tests hope for.
  text << std::ifstream(findings).rdbuf();
  std::remove(input.c_str());
  std::remove(findings.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

TEST(Promtool, AcceptsTheServiceBodyWithoutFindings) {
  if (!havePromtool()) GTEST_SKIP() << "promtool is not installed";
  const Gathered g = gatherFrom(testing::serviceCollectors());
  ASSERT_FALSE(g.error) << g.error->text;
  ASSERT_EQ(g.families.size(), 46u);
  std::string body;
  // encode appends, so body grows into one exposition of all families in gathered order.
  for (const MetricFamily& f : g.families) ASSERT_TRUE(encode(f, Format::kText, body));

  const CheckResult result = promtoolCheck(body);
  EXPECT_EQ(result.exitCode, 0) << result.findings;
  EXPECT_EQ(result.findings, "");
  EXPECT_NE(body.find("# HELP ups_temp UPS Temperature (degrees C)\n# TYPE ups_temp gauge\n"
                      "ups_temp 30.5\n"),
            std::string::npos);
  EXPECT_NE(body.find("cpp_gc_duration_seconds{quantile=\"0.75\"} 0\n"
                      "cpp_gc_duration_seconds{quantile=\"1\"} 0\n"
                      "cpp_gc_duration_seconds_sum 0\n"
                      "cpp_gc_duration_seconds_count 0\n"),
            std::string::npos);
}

TEST(Promtool, ReadsEscapesSpecialValuesHistogramsAndTimestamps) {
  if (!havePromtool()) GTEST_SKIP() << "promtool is not installed";
  testing::FixedCollector odd;
  // The text format escapes backslashes and line feeds in both help and label values, but double
  // quotes only in label values, so this family needs each rule.
  odd.gauge("odd_value", "Help with a back\\slash,\na line feed and \"quotes\".", std::nan(""),
            {{"path", "C:\\dir\n\"x\""}});
  std::string body;
  const Gathered g = gatherFrom({testing::unowned(odd)});
  ASSERT_FALSE(g.error);
  for (const MetricFamily& f : g.families) {
    ASSERT_TRUE(encode(f, Format::kText, body));
  }
  MetricFamily h;
  h.name = "request_seconds";
  h.help = "Request durations.";
  h.type = MetricType::kHistogram;
  Metric m;
  // Bucket counts are cumulative: the last bucket already holds all 1234567 samples, matching the
  // total count. The sum and the bounds cover very small and very large numbers.
  m.histogram = Histogram{1234567, 1e-5, {Bucket{1, 0.005}, Bucket{1234567, 1e6}}};
  m.timestampMs = 1766214000123;
  h.metric = {m};
  ASSERT_TRUE(encode(h, Format::kText, body));

  const CheckResult result = promtoolCheck(body);
  EXPECT_EQ(result.exitCode, 0) << result.findings << "\n" << body;
  EXPECT_EQ(result.findings, "");
}

}  // namespace
}  // namespace voltkeeper::metrics
