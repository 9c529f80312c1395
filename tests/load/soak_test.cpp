// Steady scraping for a while: resident memory must stay flat once warmed up. The length is
// VOLTKEEPER_SOAK_SECONDS (default 90); warm-up is the first fifth, at least 15 s.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "harness.h"

namespace voltkeeper::load {
namespace {

using namespace std::chrono_literals;

std::chrono::seconds soakLength() {
  const char* text = std::getenv("VOLTKEEPER_SOAK_SECONDS");
  long seconds = text ? std::atol(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 90);
}

TEST(Soak, ResidentMemoryStaysFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator holds freed memory back by design";
#endif
  const auto length = soakLength();
  const auto warmUp = std::max<std::chrono::seconds>(15s, length / 5);
  TempDir state;
  auto service = Service::start(fakeUpsc("ups-ok"), state.path());
  ASSERT_TRUE(service) << service.error();
  int port = (*service)->port();

  const std::vector<std::string> requests = {
      request("/metrics"),
      request("/metrics", "Accept-Encoding: gzip\r\n"),
      request("/metrics", "Accept: application/vnd.google.protobuf; "
                          "proto=io.prometheus.client.MetricFamily; encoding=delimited\r\n"),
      request("/metrics", "Accept: application/vnd.google.protobuf; "
                          "proto=io.prometheus.client.MetricFamily; encoding=text\r\n"),
      request("/debug/vars"),
      request("/missing"),
  };
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> answered{0};
  std::mutex mutex;
  std::string error;
  auto fail = [&](std::string text) {
    std::lock_guard lock(mutex);
    if (error.empty()) error = std::move(text);
    stop = true;
  };

  // Three keep-alive clients cycling through the requests, one that opens a connection per
  // request; each pauses 2 ms between requests, a steady few hundred a second in all.
  auto keepAlive = [&](size_t offset) {
    auto c = Connection::open(port);
    if (!c) return fail(c.error());
    for (size_t n = offset; !stop; ++n) {
      const std::string& r = requests[n % requests.size()];
      if (!c->send(r)) return fail("send failed");
      auto response = c->read();
      if (!response) return fail(response.error());
      if (response->status != (r.starts_with("GET /missing") ? 404 : 200)) {
        return fail("status " + std::to_string(response->status));
      }
      answered.fetch_add(1);
      std::this_thread::sleep_for(2ms);
    }
  };
  auto churn = [&] {
    for (size_t n = 0; !stop; ++n) {
      auto c = Connection::open(port);
      if (!c) return fail(c.error());
      if (!c->send(requests[n % 2])) return fail("send failed");
      auto response = c->read();
      if (!response || response->status != 200) return fail("fresh connection scrape failed");
      answered.fetch_add(1);
      std::this_thread::sleep_for(2ms);
    }
  };

  std::vector<int64_t> samples;  // KiB, one per second
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < 3; ++i) clients.emplace_back(keepAlive, i);
    clients.emplace_back(churn);
    auto start = Clock::now();
    for (auto next = start; next < start + length && !stop; next += 1s) {
      std::this_thread::sleep_until(next);
      samples.push_back((*service)->residentKiB());
    }
    stop = true;
  }
  ASSERT_EQ(error, "");
  ASSERT_TRUE((*service)->alive()) << (*service)->stderrText();

  auto warm = static_cast<size_t>(warmUp.count());
  ASSERT_GT(samples.size(), warm + 10);
  int64_t atWarm = samples[warm];
  int64_t last = samples.back();
  int64_t highest = *std::max_element(samples.begin() + static_cast<long>(warm), samples.end());
  int64_t first = samples.front();
  // Allocator noise stays within a few pages per arena; a leak of even a hundred bytes per
  // request grows past this within a minute at this rate.
  constexpr int64_t kAllowedGrowthKiB = 2048;
  EXPECT_LE(highest - atWarm, kAllowedGrowthKiB)
      << "resident memory grew from " << atWarm << " KiB to " << highest << " KiB";
  std::printf("soak: %lld s, %llu requests (%.0f/s); resident %lld KiB at start, %lld KiB after "
              "%lld s warm-up, %lld KiB at the end, highest after warm-up %lld KiB\n",
              static_cast<long long>(length.count()),
              static_cast<unsigned long long>(answered.load()),
              static_cast<double>(answered.load()) / static_cast<double>(length.count()),
              static_cast<long long>(first), static_cast<long long>(atWarm),
              static_cast<long long>(warmUp.count()), static_cast<long long>(last),
              static_cast<long long>(highest));
  std::printf("soak: resident KiB over time:");
  for (size_t i = 0; i < samples.size(); i += std::max<size_t>(1, samples.size() / 10)) {
    std::printf(" %zus=%lld", i, static_cast<long long>(samples[i]));
  }
  std::printf(" %zus=%lld\n", samples.size() - 1, static_cast<long long>(last));
}

}  // namespace
}  // namespace voltkeeper::load
