// A upsc that misbehaves: prints megabytes, closes its output and keeps running, never ends.
// The endpoint keeps answering at once throughout.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "harness.h"

namespace voltkeeper::load {
namespace {

using namespace std::chrono_literals;

int runs(const TempDir& state) {
  std::ifstream in(state.path() + "/runs");
  int n = 0;
  in >> n;
  return n;
}

// Scrapes once on a fresh connection, expecting an answer within a second.
Checked<std::vector<Family>> promptScrape(int port) {
  auto start = Clock::now();
  auto families = scrape(port);
  if (families && Clock::now() - start > 1s) return std::unexpected("scrape took over 1 s");
  return families;
}

// Scrapes until battery_charge reads value, at most timeout; returns the seconds it took.
Checked<double> waitForCharge(int port, double value, std::chrono::seconds timeout) {
  auto start = Clock::now();
  while (Clock::now() - start < timeout) {
    auto families = promptScrape(port);
    if (!families) return std::unexpected(families.error());
    if (sampleValue(*families, "battery_charge") == value) {
      return std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::unexpected("battery_charge never read " + std::to_string(value));
}

TEST(MisbehavingUpsc, MegabytesOfOutputAreReadWhole) {
  TempDir state;
  auto service = Service::start(fakeUpsc("ups-megabytes"), state.path());
  ASSERT_TRUE(service) << service.error();
  int port = (*service)->port();
  // The twelve variables come after 16 MiB of others.
  auto took = waitForCharge(port, 77, 20s);
  ASSERT_TRUE(took) << took.error() << "\n" << (*service)->stderrText();
  auto families = promptScrape(port);
  ASSERT_TRUE(families) << families.error();
  for (const std::string& gauge : kUpsGauges) {
    EXPECT_TRUE(sampleValue(*families, gauge).has_value()) << gauge;
  }
  EXPECT_EQ(sampleValue(*families, "ups_status"), 3.0);
  // A second run is read as well.
  for (auto deadline = Clock::now() + 15s; Clock::now() < deadline && runs(state) < 2;) {
    ASSERT_TRUE(promptScrape(port)) << "endpoint stopped answering";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(runs(state), 2);
  EXPECT_TRUE((*service)->alive()) << (*service)->stderrText();
  std::printf("upsc megabytes: 16 MiB output read whole, gauges set %.2f s after start, "
              "service resident %lld KiB\n",
              *took, static_cast<long long>((*service)->residentKiB()));
}

TEST(MisbehavingUpsc, ClosedOutputStillRunningIsWaitedFor) {
  TempDir state;
  auto service = Service::start(fakeUpsc("ups-closes-output"), state.path());
  ASSERT_TRUE(service) << service.error();
  int port = (*service)->port();
  // The child printed everything and closed its output at once, but runs on for 4 s: the
  // poller waits for its exit before it sets a gauge, and the endpoint serves meanwhile.
  auto start = Clock::now();
  int scrapes = 0;
  while (Clock::now() - start < 3s) {
    auto families = promptScrape(port);
    ASSERT_TRUE(families) << families.error();
    EXPECT_EQ(sampleValue(*families, "battery_charge"), 0.0) << "set before the child ended";
    ++scrapes;
    std::this_thread::sleep_for(100ms);
  }
  auto took = waitForCharge(port, 1, 10s);
  ASSERT_TRUE(took) << took.error();
  EXPECT_TRUE((*service)->alive()) << (*service)->stderrText();
  std::printf("upsc closed output: %d scrapes answered while the child ran on; gauges set "
              "%.2f s after it was due to exit\n",
              scrapes, 3 + *took - 4);
}

TEST(MisbehavingUpsc, NeverEndingRunBlocksThePollerOnly) {
  TempDir state;
  auto service = Service::start(fakeUpsc("ups-never-ends"), state.path());
  ASSERT_TRUE(service) << service.error();
  int port = (*service)->port();
  auto first = waitForCharge(port, 1, 10s);
  ASSERT_TRUE(first) << first.error();
  // The second run starts 5 s later and never ends.
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && runs(state) < 2;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(runs(state), 2);
  // Well past the next cycle: the gauges keep the first run's values, no third run starts,
  // and every scrape answers at once.
  auto start = Clock::now();
  int scrapes = 0;
  while (Clock::now() - start < 7s) {
    auto families = promptScrape(port);
    ASSERT_TRUE(families) << families.error();
    EXPECT_EQ(sampleValue(*families, "battery_charge"), 1.0);
    EXPECT_EQ(sampleValue(*families, "ups_status"), 3.0);
    ++scrapes;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(runs(state), 2);
  EXPECT_TRUE((*service)->alive()) << (*service)->stderrText();
  std::printf("upsc never ends: poller blocked, %d scrapes in 7 s served the last values\n",
              scrapes);
}

}  // namespace
}  // namespace voltkeeper::load
