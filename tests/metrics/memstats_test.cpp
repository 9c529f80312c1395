#include "metrics/memstats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace voltkeeper::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The last release is process-wide state: each test works a year or more ahead of the clock,
// past every call made before it.

TEST(ReleaseFreeMemory, RunsAtMostOncePerInterval) {
  const Clock::time_point start = Clock::now() + 24h * 365;
  struct Case {
    const char* label;
    Clock::duration at;  // after start
    bool runs;
  };
  const Case cases[] = {
      {"first call", 0ns, true},
      {"same moment", 0ns, false},
      {"just inside the interval", kReleaseInterval - 1ns, false},
      {"interval over", kReleaseInterval, true},
      {"inside the new interval", kReleaseInterval + 100ms, false},
      {"earlier than the last run", 0ns, false},
      {"long after", 10 * kReleaseInterval, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(releaseFreeMemory(start + c.at), c.runs) << c.label;
  }
}

TEST(ReleaseFreeMemory, OneOfManyCallersAtOnceRuns) {
  const Clock::time_point at = Clock::now() + 24h * 365 * 2;
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      if (releaseFreeMemory(at)) ++ran;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace voltkeeper::metrics
