// A upsc that misbehaves: prints megabytes, closes its output and keeps running, never ends,
// writes without end, or prints more than the memory left. The endpoint keeps answering at once
// throughout; a run past a limit ends the service with a fatal line.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "harness.h"

namespace voltkeeper::load {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kFileLimit = 1024;

// Scrapes once on a fresh connection, expecting an answer within a second.
Checked<std::vector<Family>> promptScrape(int port) {
  auto start = Clock::now();
  auto families = scrape(port);
  if (families && Clock::now() - start > 1s) return std::unexpected("scrape took over 1 s");
  return families;
}

// Scrapes until the gauge reads value, at most timeout; returns the seconds it took.
Checked<double> waitForGauge(int port, const std::string& gauge, double value,
                             std::chrono::seconds timeout) {
  auto start = Clock::now();
  while (Clock::now() - start < timeout) {
    auto families = promptScrape(port);
    if (!families) return std::unexpected(families.error());
    if (sampleValue(*families, gauge) == value) {
      return std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::unexpected(gauge + " never read " + std::to_string(value));
}

Checked<double> waitForCharge(int port, double value, std::chrono::seconds timeout) {
  return waitForGauge(port, "battery_charge", value, timeout);
}

// When the given run has started (seen within 20 ms), waiting at most timeout.
Checked<Clock::time_point> waitForRun(const TempDir& state, int run, std::chrono::seconds timeout) {
  for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
    if (polls(state) >= run) return Clock::now();
    std::this_thread::sleep_for(20ms);
  }
  return std::unexpected("run " + std::to_string(run) + " never started");
}

// What scrapes from another client saw while the service went on to its end.
struct Watched {
  int scrapes = 0;
  int otherCharge = 0;  // scrapes whose battery_charge was not the one expected
  double slowestMs = 0;
  std::optional<int> status;  // the exit status, if it ended in time
  double endedAfter = 0;      // seconds from since to the end
  std::string failure;        // a scrape that failed while the service ran
  int64_t peakKiB = -1;       // the service's resident peak over its life
};

// Scrapes on fresh connections every 100 ms until the service ends, at most until since plus
// timeout, expecting battery_charge to keep the value charge. A scrape may fail only because
// the service has just ended.
Watched scrapeUntilEnd(Service& service, double charge, Clock::time_point since,
                       std::chrono::seconds timeout) {
  Watched watched;
  auto ended = [&] {
    watched.endedAfter = std::chrono::duration<double>(Clock::now() - since).count();
  };
  while (Clock::now() < since + timeout) {
    if ((watched.status = service.exitStatus())) {
      ended();
      break;
    }
    auto start = Clock::now();
    auto families = promptScrape(service.port());
    if (!families) {
      if ((watched.status = service.exitStatus(1s))) {
        ended();
      } else {
        watched.failure = families.error();
      }
      break;
    }
    ++watched.scrapes;
    if (sampleValue(*families, "battery_charge") != charge) ++watched.otherCharge;
    watched.slowestMs = std::max(
        watched.slowestMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(100ms);
  }
  return watched;
}

// The last line of a standard error text.
std::string lastLine(const std::string& text) {
  std::string_view lines = text;
  if (lines.ends_with('\n')) lines.remove_suffix(1);
  return std::string(lines.substr(lines.rfind('\n') + 1));
}

void expectFatalLine(Service& service, const std::string& message) {
  std::string line = lastLine(service.stderrText());
  EXPECT_TRUE(line.starts_with("time=")) << line;
  EXPECT_NE(line.find(" level=fatal msg=\"" + message + "\" source="), std::string::npos) << line;
}

TEST(MisbehavingUpsc, MegabytesOfOutputAreReadWhole) {
  TempDir state;
  auto service = Service::start(fakeUpsc("ups-megabytes"), state.path());
  ASSERT_TRUE(service) << service.error();
  int port = (*service)->port();
  // The twelve variables come after 16 MiB of others. The poller searches the whole output once
  // per gauge, so the status, set last, can lag the charge by a few searches of 16 MiB.
  auto took = waitForCharge(port, 77, 20s);
  ASSERT_TRUE(took) << took.error() << "\n" << (*service)->stderrText();
  auto status = waitForGauge(port, "ups_status", 3, 10s);
  ASSERT_TRUE(status) << status.error() << "\n" << (*service)->stderrText();
  auto families = promptScrape(port);
  ASSERT_TRUE(families) << families.error();
  for (const std::string& gauge : kUpsGauges) {
    EXPECT_TRUE(sampleValue(*families, gauge).has_value()) << gauge;
  }
  // A second run is read as well.
  for (auto deadline = Clock::now() + 15s; Clock::now() < deadline && polls(state) < 2;) {
    ASSERT_TRUE(promptScrape(port)) << "endpoint stopped answering";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(polls(state), 2);
  EXPECT_TRUE((*service)->alive()) << (*service)->stderrText();
  std::printf(
      "upsc megabytes: 16 MiB output read whole, gauges set %.2f s after start, "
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
    EXPECT_EQ(sampleValue(*families, "battery_charge"), std::nullopt)
        << "set before the child ended";
    ++scrapes;
    std::this_thread::sleep_for(100ms);
  }
  auto took = waitForCharge(port, 1, 10s);
  ASSERT_TRUE(took) << took.error();
  EXPECT_TRUE((*service)->alive()) << (*service)->stderrText();
  std::printf(
      "upsc closed output: %d scrapes answered while the child ran on; gauges set "
      "%.2f s after it was due to exit\n",
      scrapes, 3 + *took - 4);
}

// The service with the fake upsc under the test's descriptor limit, watched from its second run,
// which must end it with status 1 and the fatal line message within 20 s while the gauges keep
// the first run's values. The resident memory after the first run goes in residentBefore.
Watched secondRunEndsIt(const char* fake, const std::string& message, int64_t& residentBefore) {
  TempDir state;
  auto service = Service::start(fakeUpsc(fake), state.path(), kFileLimit);
  if (!service) {
    ADD_FAILURE() << service.error();
    return {};
  }
  auto first = waitForCharge((*service)->port(), 1, 10s);
  if (!first) {
    ADD_FAILURE() << first.error();
    return {};
  }
  // The service's own memory, after a normal poll and the scrapes that waited for it.
  residentBefore = (*service)->residentKiB();
  auto started = waitForRun(state, 2, 10s);
  if (!started) {
    ADD_FAILURE() << started.error();
    return {};
  }
  Watched watched = scrapeUntilEnd(**service, 1, *started, 20s);
  EXPECT_EQ(watched.failure, "");
  EXPECT_EQ(watched.otherCharge, 0) << "the gauges changed before the end";
  EXPECT_TRUE(watched.status) << "still running 20 s after the run started";
  EXPECT_EQ(watched.status, 1);
  expectFatalLine(**service, message);
  watched.peakKiB = (*service)->peakResidentKiB();
  return watched;
}

TEST(MisbehavingUpsc, NeverEndingRunEndsTheServiceAfter15s) {
  // The second run starts 5 s after the first and would never end: it is cut 15 s after its
  // start.
  int64_t before = 0;
  Watched watched = secondRunEndsIt("ups-never-ends", "upsc did not finish within 15s", before);
  ASSERT_TRUE(watched.status);
  EXPECT_GT(watched.endedAfter, 14) << "cut before its 15 s";
  std::printf(
      "upsc never ends: fatal \"upsc did not finish within 15s\", exit status %d, "
      "%.2f s after the run started; %d scrapes answered meanwhile, the slowest in "
      "%.1f ms\n",
      *watched.status, watched.endedAfter, watched.scrapes, watched.slowestMs);
}

TEST(MisbehavingUpsc, EndlessOutputEndsTheServiceAt64MiB) {
  int64_t before = 0;
  Watched watched = secondRunEndsIt("ups-endless-output", "upsc output exceeds 64 MiB", before);
  ASSERT_TRUE(watched.status);
  if (kChecksMemory) {
    // The output buffer at the cap is 64 MiB and one page, plus the header pages of the
    // buffers growing to it; 1 MiB covers those and what the scrapes meanwhile touch.
    EXPECT_LE(watched.peakKiB, before + 64 * 1024 + 1024) << "KiB resident at the peak";
  }
  std::printf(
      "upsc endless output: fatal \"upsc output exceeds 64 MiB\", exit status %d, "
      "%.2f s after the run started; resident %.1f MiB before, peak %.1f MiB; %d "
      "scrapes answered meanwhile, the slowest in %.1f ms\n",
      *watched.status, watched.endedAfter, static_cast<double>(before) / 1024,
      static_cast<double>(watched.peakKiB) / 1024, watched.scrapes, watched.slowestMs);
}

TEST(MisbehavingUpsc, MemoryRunningOutEndsTheServiceWithALine) {
  if (!kChecksMemory) GTEST_SKIP() << "a sanitizer's allocator needs far more address space";
  TempDir state;
  auto service = Service::start(fakeUpsc("ups-48-mib"), state.path(), kFileLimit);
  ASSERT_TRUE(service) << service.error();
  auto first = waitForCharge((*service)->port(), 1, 10s);
  ASSERT_TRUE(first) << first.error();
  // 64 MiB more address space than the service holds now: room for the output buffer's step
  // from 16 MiB to 32 MiB (48 MiB at once), not for the one from 32 MiB to 64 MiB (96 MiB).
  const int64_t size = (*service)->virtualKiB();
  ASSERT_GT(size, 0);
  const rlim_t limit = static_cast<rlim_t>(size + 64 * 1024) * 1024;
  rlimit current{};
  ASSERT_EQ(::prlimit((*service)->pid(), RLIMIT_AS, nullptr, &current), 0);
  rlimit lowered{limit, current.rlim_max};
  ASSERT_EQ(::prlimit((*service)->pid(), RLIMIT_AS, &lowered, nullptr), 0);
  auto started = waitForRun(state, 2, 10s);
  ASSERT_TRUE(started) << started.error();
  std::ofstream(state.path() + "/go").put('\n');
  auto status = (*service)->exitStatus(20s);
  double took = std::chrono::duration<double>(Clock::now() - *started).count();
  ASSERT_TRUE(status) << "still running 20 s after the run started";
  EXPECT_EQ(*status, 1);
  expectFatalLine(**service, "out of memory");
  std::printf(
      "upsc out of memory: address space limited to %.0f MiB (64 MiB above the "
      "service's); a 48 MiB output ended it with fatal \"out of memory\", exit status "
      "%d, %.2f s after the run started\n",
      static_cast<double>(limit) / (1 << 20), *status, took);
}

}  // namespace
}  // namespace voltkeeper::load
