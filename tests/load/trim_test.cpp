// Keep-alive connections flooding scrapes whose header is just under, then just over, the size
// past which a connection hands its read buffer back and the allocator's free memory is
// released. Releasing walks the allocator's free lists under its locks, so it is held to a few
// times a second for the whole process, and the buffer a little over the size is one the
// allocator serves from its heap; the rate just over the size should stay close to the rate
// just under it. The two floods alternate in rounds, so that a change in the machine's other
// load falls on both. The rates are printed, not asserted (a timed test on a shared machine
// flakes; benchmarks hold the speed targets); every response is checked.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "harness.h"

namespace voltkeeper::load {
namespace {

using namespace std::chrono_literals;

constexpr int kConnections = 16;
constexpr int kRounds = 3;
constexpr auto kRoundTime = 1500ms;
constexpr int kMaxRequestsPerConnection = 500000;

// A GET /metrics request of exactly size bytes, header block included, padded by one field.
std::string requestOfSize(size_t size) {
  const std::string bare = request("/metrics", "X-Pad: \r\n");
  return request("/metrics", "X-Pad: " + std::string(size - bare.size(), 'p') + "\r\n");
}

struct Flood {
  uint64_t answered = 0;
  double seconds = 0;
  std::vector<std::string> errors;

  double rate() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};

// Each connection sends the request and reads its answer, over and over, for one round; the
// figures add to those of the earlier rounds.
void flood(int port, const std::string& one, Flood& result) {
  std::atomic<uint64_t> answered{0};
  std::mutex mutex;
  auto fail = [&](std::string error) {
    std::lock_guard lock(mutex);
    result.errors.push_back(std::move(error));
  };
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + kRoundTime;
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&] {
      auto c = Connection::open(port);
      if (!c) return fail(c.error());
      for (int k = 0; k < kMaxRequestsPerConnection && Clock::now() < deadline; ++k) {
        if (!c->send(one)) return fail("send failed after " + std::to_string(k) + " requests");
        auto response = c->read();
        if (!response) return fail(response.error());
        if (response->status != 200 || response->closeAfter) {
          return fail("status " + std::to_string(response->status) +
                      (response->closeAfter ? ", closing" : ""));
        }
        auto families = parseExposition(response->body);
        if (!families) return fail(families.error());
        ++answered;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  result.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  result.answered += answered;
}

TEST(Attacks, LargeHeadersJustOverTheReleaseSize) {
  TempDir state;
  auto service = Service::start(fakeUpsc("ups-ok"), state.path());
  ASSERT_TRUE(service) << service.error();
  const int port = (*service)->port();
  ASSERT_TRUE(scrape(port));

  const std::string underOne = requestOfSize(63 * 1024);
  const std::string overOne = requestOfSize(65 * 1024);
  Flood under;
  Flood over;
  for (int round = 0; round < kRounds; ++round) {
    flood(port, underOne, under);
    flood(port, overOne, over);
  }
  ASSERT_TRUE((*service)->alive()) << (*service)->stderrText();
  for (const Flood* f : {&under, &over}) {
    EXPECT_TRUE(f->errors.empty())
        << f->errors.size() << " connections failed, first: " << f->errors.front();
    EXPECT_GT(f->answered, 0u);
  }
  const double ratio = under.rate() > 0 ? over.rate() / under.rate() : 0;
  std::printf(
      "attack large headers: %d keep-alive connections, %d rounds of %.1f s per size: "
      "%.0f requests/s with a 63 KiB header, %.0f requests/s with a 65 KiB header, ratio %.2f "
      "(target 0.8); resident peak %.1f MiB\n",
      kConnections, kRounds, std::chrono::duration<double>(kRoundTime).count(), under.rate(),
      over.rate(), ratio, static_cast<double>((*service)->peakResidentKiB()) / 1024);
}

}  // namespace
}  // namespace voltkeeper::load
