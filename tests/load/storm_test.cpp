// Many parallel keep-alive scrapers while the poller withdraws gauges, and thousands of idle
// and half-sent connections beside scrapes on fresh ones.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "harness.h"

namespace voltkeeper::load {
namespace {

using namespace std::chrono_literals;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// How many gauges, counted from the start of the table, a response lacks; -1 when the present
// gauges are not the rest of the table, i.e. a gauge is missing while an earlier one is there.
int withdrawnPrefix(const std::vector<Family>& families) {
  std::set<std::string> present;
  for (const Family& family : families) present.insert(family.name);
  size_t missing = 0;
  while (missing < kUpsGauges.size() && !present.contains(kUpsGauges[missing])) ++missing;
  for (size_t i = missing; i < kUpsGauges.size(); ++i) {
    if (!present.contains(kUpsGauges[i])) return -1;
  }
  return static_cast<int>(missing);
}

// The names of the families that are not UPS gauges, joined.
std::string otherFamilies(const std::vector<Family>& families) {
  std::set<std::string> ups(kUpsGauges.begin(), kUpsGauges.end());
  std::string out;
  for (const Family& family : families) {
    if (!ups.contains(family.name)) out += family.name + " ";
  }
  return out;
}

// The withdrawing fake drops four more variables on every run, so the gauges go in table
// order, four per poll, and every scrape must show a prefix of the table withdrawn, never
// fewer than an earlier scrape on the same connection, with the same other families always.
TEST(ScrapeStorm, EveryResponseIsWholeWhileThePollerWithdraws) {
  constexpr int kConnections = 64;
  constexpr auto kDuration = 18s;  // polls at about 0, 5, 10 and 15 s
  constexpr int kMaxRequestsPerConnection = 100000;
  TempDir state;
  auto service = Service::start(fakeUpsc("ups-withdrawing"), state.path());
  ASSERT_TRUE(service) << service.error();
  int port = (*service)->port();
  // The storm starts once the first poll is in. Before it no UPS gauge is shown, and while it
  // is applied the gauges appear one by one, the status last.
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    auto families = scrape(port);
    if (families && sampleValue(*families, "ups_status").has_value()) break;
    std::this_thread::sleep_for(20ms);
  }

  std::mutex mutex;
  std::vector<std::string> errors;
  std::set<std::string> otherSets;
  std::vector<double> latencies;
  std::atomic<int> lowest{12};
  std::atomic<int> highest{0};
  std::atomic<uint64_t> responses{0};
  auto until = Clock::now() + kDuration;

  auto scraper = [&](int index) {
    bool gzip = index % 2 == 1;
    std::vector<double> mine;
    std::set<std::string> seen;
    std::string error;
    auto connection = Connection::open(port);
    if (!connection) {
      error = connection.error();
    }
    int previous = 0;
    for (int n = 0; !connection.has_value() ? false : n < kMaxRequestsPerConnection; ++n) {
      if (Clock::now() >= until) break;
      auto start = Clock::now();
      if (!connection->send(request("/metrics", gzip ? "Accept-Encoding: gzip\r\n" : ""))) {
        error = "send failed";
        break;
      }
      auto response = connection->read();
      if (!response) {
        error = "response " + std::to_string(n) + ": " + response.error();
        break;
      }
      mine.push_back(millisecondsSince(start));
      if (response->status != 200) {
        error = "status " + std::to_string(response->status) + ": " + response->body;
        break;
      }
      std::string body = response->body;
      if (gzip) {
        if (response->header("Content-Encoding") != "gzip") {
          error = "gzip asked for, not given";
          break;
        }
        auto plain = gunzip(body);
        if (!plain) {
          error = plain.error();
          break;
        }
        body = *plain;
      }
      auto families = parseExposition(body);
      if (!families) {
        error = families.error();
        break;
      }
      int withdrawn = withdrawnPrefix(*families);
      if (withdrawn < 0 || withdrawn < previous) {
        error = "family set mixes two polls: " + std::to_string(withdrawn) + " after " +
                std::to_string(previous);
        break;
      }
      previous = withdrawn;
      seen.insert(otherFamilies(*families));
      int low = lowest.load();
      while (withdrawn < low && !lowest.compare_exchange_weak(low, withdrawn)) {
      }
      int high = highest.load();
      while (withdrawn > high && !highest.compare_exchange_weak(high, withdrawn)) {
      }
      responses.fetch_add(1);
    }
    std::lock_guard lock(mutex);
    if (!error.empty()) errors.push_back("connection " + std::to_string(index) + ": " + error);
    otherSets.insert(seen.begin(), seen.end());
    latencies.insert(latencies.end(), mine.begin(), mine.end());
  };

  auto started = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kConnections; ++i) threads.emplace_back(scraper, i);
  }
  double seconds = millisecondsSince(started) / 1000;

  EXPECT_TRUE(errors.empty()) << errors.size() << " connections failed, first: " << errors[0];
  EXPECT_EQ(otherSets.size(), 1u) << "the process and runtime families changed";
  EXPECT_EQ(lowest.load(), 0) << "no scrape saw the whole gauge set";
  EXPECT_EQ(highest.load(), 12) << "the storm did not see every gauge withdrawn";
  EXPECT_TRUE((*service)->alive()) << (*service)->stderrText();
  double p50 = percentile(latencies, 50);
  double p99 = percentile(latencies, 99);
  double worst = latencies.empty() ? 0 : latencies.back();
  std::printf("storm: %d keep-alive connections, %llu responses in %.1f s (%.0f/s), latency "
              "p50 %.2f ms, p99 %.2f ms, max %.1f ms\n",
              kConnections, static_cast<unsigned long long>(responses.load()), seconds,
              static_cast<double>(responses.load()) / seconds, p50, p99, worst);
}

std::vector<double> timeFreshScrapes(int port, int count, std::string& error) {
  std::vector<double> out;
  for (int i = 0; i < count && error.empty(); ++i) {
    auto start = Clock::now();
    auto families = scrape(port);
    if (!families) error = families.error();
    out.push_back(millisecondsSince(start));
  }
  return out;
}

// Idle connections and slow clients that sent half a request each hold a connection (the
// server has no time-outs); fresh scrapes must not wait behind them, and the held
// connections must still work when their clients carry on.
TEST(IdleConnections, FreshScrapesKeepTheirLatency) {
  uint64_t limit = raiseOpenFileLimit(16384);
  // The client and the service each hold one descriptor per connection.
  int idleCount = static_cast<int>(std::min<uint64_t>(3000, limit > 600 ? limit - 600 : 0));
  int slowCount = std::min(300, idleCount / 10);
  ASSERT_GE(idleCount, 1000) << "open-file limit " << limit << " too low for the test";
  TempDir state;
  auto service = Service::start(fakeUpsc("ups-ok"), state.path());
  ASSERT_TRUE(service) << service.error();
  int port = (*service)->port();

  std::string error;
  timeFreshScrapes(port, 5, error);  // warm-up
  std::vector<double> before = timeFreshScrapes(port, 50, error);
  ASSERT_EQ(error, "");

  std::vector<Connection> idle;
  std::vector<Connection> slow;
  for (int i = 0; i < idleCount; ++i) {
    auto c = Connection::open(port);
    ASSERT_TRUE(c) << "idle connection " << i << ": " << c.error();
    idle.push_back(std::move(*c));
  }
  for (int i = 0; i < slowCount; ++i) {
    auto c = Connection::open(port);
    ASSERT_TRUE(c) << "slow connection " << i << ": " << c.error();
    ASSERT_TRUE(c->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/pl"));
    slow.push_back(std::move(*c));
  }

  // The server has accepted them all once its descriptor count covers them.
  int held = 0;
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    held = (*service)->openFds();
    if (held >= idleCount + slowCount) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(held, idleCount + slowCount);

  std::vector<double> during = timeFreshScrapes(port, 50, error);
  EXPECT_EQ(error, "");
  auto families = scrape(port);
  ASSERT_TRUE(families) << families.error();
  auto reported = sampleValue(*families, "process_open_fds");
  ASSERT_TRUE(reported.has_value());
  EXPECT_GE(*reported, idleCount + slowCount);

  double beforeP50 = percentile(before, 50);
  double duringP50 = percentile(during, 50);
  double duringMax = during.back();
  EXPECT_LE(duringP50, 3 * beforeP50 + 20) << "median scrape latency grew";
  EXPECT_LE(duringMax, 1000) << "a scrape waited behind the held connections";

  // The held connections still work.
  for (int i = 0; i < 20; ++i) {
    Connection& c = idle[static_cast<size_t>(i) * idle.size() / 20];
    ASSERT_TRUE(c.send(request("/metrics")));
    auto response = c.read();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
  }
  for (int i = 0; i < 20; ++i) {
    Connection& c = slow[static_cast<size_t>(i) * slow.size() / 20];
    ASSERT_TRUE(c.send("ain\r\n\r\n"));
    auto response = c.read();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
  }
  EXPECT_TRUE((*service)->alive()) << (*service)->stderrText();
  std::printf("idle: %d idle and %d half-sent connections held (service fds %d, "
              "process_open_fds %.0f); fresh scrapes p50 %.2f ms before, %.2f ms during, "
              "max %.1f ms during\n",
              idleCount, slowCount, held, *reported, beforeP50, duringP50, duringMax);
}

}  // namespace
}  // namespace voltkeeper::load
