// Clients that try to make the service hold memory or descriptors without bound: a body whose
// chunk-size line or trailer never ends, more idle connections than the descriptor limit, and
// requests with a 1 MiB Accept header on many connections at once. The service runs under a
// 1024 descriptor limit (soft and hard), as a service manager gives by default; each test checks
// the bounds and prints its figures.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "harness.h"

namespace voltkeeper::load {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kFileLimit = 1024;

// A request whose body never reaches its end, sent on several connections at once.
void flood(const char* label, const std::string& head, char fill, uint64_t bytesPerConnection) {
  TempDir state;
  auto started = startPolled(state, kFileLimit);
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<Service> service = std::move(*started);
  const int port = service->port();
  const int fdsBefore = baselineFds(port);
  const std::string piece(1 << 20, fill);
  constexpr int kConnections = 4;
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&] {
      auto c = Connection::open(port);
      if (!c) return;
      auto deadline = Clock::now() + 30s;
      uint64_t mine = sendFor(c->fd(), head, deadline);
      while (mine < bytesPerConnection && Clock::now() < deadline) {
        uint64_t n = sendFor(c->fd(), piece, deadline);
        mine += n;
        if (n < piece.size()) break;
      }
      sent += mine;
      // The client never reads; it stays until the service has let go of it.
      c->closedByPeer(5s);
    });
  }
  for (std::thread& t : clients) t.join();
  const int64_t peak = service->peakResidentKiB();
  ASSERT_TRUE(service->alive()) << service->stderrText();
  auto families = scrape(port);
  ASSERT_TRUE(families) << families.error();
  const int fdsAfter = fdsSettledAt(port, fdsBefore);
  EXPECT_LE(fdsAfter, fdsBefore) << "descriptors left behind";
  if (kChecksMemory) {
    EXPECT_LE(peak, 64 * 1024) << "KiB resident at the peak";
  }
  std::printf(
      "attack %s: %d connections sent %.1f MiB before the service closed them; "
      "resident peak %.1f MiB, after %.1f MiB; process_open_fds %d before, %d after\n",
      label, kConnections, static_cast<double>(sent) / (1 << 20), static_cast<double>(peak) / 1024,
      static_cast<double>(service->residentKiB()) / 1024, fdsBefore, fdsAfter);
}

const std::string kChunkedPost =
    "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(Attacks, ChunkSizeLineThatNeverEnds) {
  flood("chunk-size line", kChunkedPost + "1;", 'a', 256ull << 20);
}

TEST(Attacks, TrailerThatNeverEnds) {
  std::string lines;
  while (lines.size() < (1 << 20)) lines += "X-a: b\r\n";
  // The fill byte repeats one trailer line's worth of bytes: 'X' alone never ends a line, so
  // the trailer runs on, as "X-a: b" lines would.
  flood("endless trailer", kChunkedPost + "0\r\n" + lines, 'X', 128ull << 20);
}

TEST(Attacks, MoreIdleConnectionsThanDescriptors) {
  ASSERT_GE(raiseOpenFileLimit(8192), 4096u) << "the test needs 1100 descriptors of its own";
  TempDir state;
  auto started = startPolled(state, kFileLimit);
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<Service> service = std::move(*started);
  const int port = service->port();
  const int fdsBefore = baselineFds(port);
  // A scraper that has been served before the crowd comes keeps its connection and must keep
  // getting answers with every /proc figure while the crowd takes the rest.
  auto scraper = Connection::open(port);
  ASSERT_TRUE(scraper) << scraper.error();
  auto scrapeKept = [&]() -> std::string {
    if (!scraper->send(request("/metrics"))) return "send failed";
    auto response = scraper->read();
    if (!response) return response.error();
    if (response->status != 200) return "status " + std::to_string(response->status);
    auto families = parseExposition(response->body);
    if (!families) return families.error();
    if (!sampleValue(*families, "process_open_fds")) return "a /proc read failed";
    if (sampleValue(*families, "process_max_fds") != static_cast<double>(kFileLimit)) {
      return "process_max_fds is not the limit";
    }
    return {};
  };
  ASSERT_EQ(scrapeKept(), "") << "before the crowd";
  constexpr int kCrowd = 1100;
  std::vector<Connection> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    auto c = Connection::open(port, 2s);
    ASSERT_TRUE(c) << "connection " << i << ": " << c.error();
    crowd.push_back(std::move(*c));
  }
  const int pollsBefore = polls(state);
  const auto deadline = Clock::now() + 25s;
  int scrapes = 0;
  while (polls(state) < pollsBefore + 3 && Clock::now() < deadline) {
    ASSERT_EQ(scrapeKept(), "") << "scrape " << scrapes << " with the crowd there";
    ++scrapes;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_GE(polls(state), pollsBefore + 3) << "polls stopped while the crowd held on";
  ASSERT_TRUE(service->alive()) << service->stderrText();
  // The service holds at most the limit: its own descriptors (those counted before but the
  // counting scrape's connection), the scraper's and what is left of the crowd. So it must
  // have closed at least this many of the crowd, without an answer, the earliest accepted
  // first; and not many more, for the reserve it keeps for itself is well under 128.
  const int mustClose = kCrowd + 1 + (fdsBefore - 1) - static_cast<int>(kFileLimit);
  int closed = 0;
  int firstOpen = kCrowd;
  std::string passedOver;  // open, though opened before one that was closed
  std::string openSoFar;
  for (int i = 0; i < kCrowd; ++i) {
    if (crowd[static_cast<size_t>(i)].closedByPeer(0ms)) {
      ++closed;
      passedOver += openSoFar;
      openSoFar.clear();
    } else {
      firstOpen = std::min(firstOpen, i);
      openSoFar += " " + std::to_string(i);
    }
  }
  EXPECT_GE(closed, mustClose) << "crowd connections closed by the service";
  EXPECT_LT(closed, mustClose + 128) << "crowd connections closed by the service";
  EXPECT_EQ(passedOver, "") << "still open, though later crowd connections were closed";
  const std::string err = service->stderrText();
  const size_t acceptError = err.find("http: Accept error");
  EXPECT_EQ(acceptError, std::string::npos)
      << "a full budget is no accept failure: "
      << err.substr(acceptError, err.find('\n', acceptError) - acceptError);
  EXPECT_EQ(err.find("level=fatal"), std::string::npos) << err;
  crowd.clear();
  scraper->close();
  // Once the crowd has gone, every connection it still had is closed, and a new scraper gets
  // its answer.
  const int fdsAfter = fdsSettledAt(port, fdsBefore);
  EXPECT_LE(fdsAfter, fdsBefore) << "descriptors left behind";
  EXPECT_TRUE(service->alive()) << service->stderrText();
  std::printf(
      "attack idle crowd: %d idle connections under a limit of %llu held across %d polls, "
      "%d closed by the service (at least %d had to be; all of the first %d opened), %d scrapes "
      "answered meanwhile on a connection served before; resident peak %.1f MiB, after "
      "%.1f MiB; process_open_fds %d before, %d after\n",
      kCrowd, static_cast<unsigned long long>(kFileLimit), polls(state) - pollsBefore, closed,
      mustClose, firstOpen, scrapes, static_cast<double>(service->peakResidentKiB()) / 1024,
      static_cast<double>(service->residentKiB()) / 1024, fdsBefore, fdsAfter);
}

TEST(Attacks, LargeAcceptHeadersOnManyConnections) {
  TempDir state;
  auto started = startPolled(state, kFileLimit);
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<Service> service = std::move(*started);
  const int port = service->port();
  const int fdsBefore = baselineFds(port);
  // Many short entries with parameters: the most elements a 1 MiB value can hold.
  std::string accept;
  while (accept.size() < (1 << 20) - 64) accept += "a/b;q=0.5;x=y,";
  const std::string one = request("/metrics", "Accept: " + accept + "\r\n");
  constexpr int kConnections = 16;
  constexpr int kRequests = 8;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&] {
      auto c = Connection::open(port);
      if (!c) return;
      std::string all;
      for (int k = 0; k < kRequests; ++k) all += one;
      // Everything is sent before anything is read, so the service also holds answers that
      // wait for a reader.
      if (sendFor(c->fd(), all, Clock::now() + 60s) != all.size()) return;
      for (int k = 0; k < kRequests; ++k) {
        auto response = c->read(false, 30s);
        if (!response || response->status != 200) return;
        ++answered;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const int64_t peak = service->peakResidentKiB();
  EXPECT_EQ(answered, kConnections * kRequests);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(scrape(port));
  int64_t after = service->residentKiB();
  const int fdsAfter = fdsSettledAt(port, fdsBefore);
  ASSERT_TRUE(service->alive()) << service->stderrText();
  if (kChecksMemory) {
    EXPECT_LE(peak, 96 * 1024) << "KiB resident at the peak";
    EXPECT_LE(after, 24 * 1024) << "KiB resident after the burst";
  }
  EXPECT_LE(fdsAfter, fdsBefore) << "descriptors left behind";
  std::printf(
      "attack large Accept: %d requests with a 1 MiB Accept on %d connections, %d "
      "answered; resident peak %.1f MiB, after 20 scrapes %.1f MiB; process_open_fds %d "
      "before, %d after\n",
      kConnections * kRequests, kConnections, answered.load(), static_cast<double>(peak) / 1024,
      static_cast<double>(after) / 1024, fdsBefore, fdsAfter);
}

}  // namespace
}  // namespace voltkeeper::load
