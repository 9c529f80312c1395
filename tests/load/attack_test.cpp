// Clients that try to make the service hold memory or descriptors without bound: a body whose
// chunk-size line or trailer never ends, more idle connections than the descriptor limit, and
// requests with a 1 MiB Accept header on many connections at once. The service runs under a
// 1024 descriptor limit (soft and hard), as a service manager gives by default; each test checks
// the bounds and prints its figures.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "harness.h"

namespace voltkeeper::load {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kFileLimit = 1024;

// A sanitizer's allocator holds freed memory back and adds its own, by design: against an
// instrumented service the bounds on memory are not checked, everything else is.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kChecksMemory = false;
#else
constexpr bool kChecksMemory = true;
#endif

// Sends until everything is sent, the connection fails or the time is up; returns the bytes
// sent. The service may close in the middle, which is what a bounded reader does.
uint64_t sendFor(int fd, std::string_view bytes, Clock::time_point deadline) {
  uint64_t sent = 0;
  while (!bytes.empty() && Clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP)) break;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
    sent += static_cast<uint64_t>(n);
  }
  return sent;
}

// process_open_fds and process_max_fds of one scrape on a fresh connection.
std::pair<int, int> reportedFds(int port) {
  auto families = scrape(port);
  if (!families) return {-1, -1};
  auto open = sampleValue(*families, "process_open_fds");
  auto max = sampleValue(*families, "process_max_fds");
  return {open ? static_cast<int>(*open) : -1, max ? static_cast<int>(*max) : -1};
}

// The lowest process_open_fds of a few scrapes: a poll in flight briefly adds its pipes.
int baselineFds(int port) {
  int lowest = -1;
  for (int i = 0; i < 3; ++i) {
    int open = reportedFds(port).first;
    if (open >= 0 && (lowest < 0 || open < lowest)) lowest = open;
  }
  return lowest;
}

int polls(const TempDir& state) {
  std::ifstream in(state.path() + "/runs");
  int runs = 0;
  in >> runs;
  return runs;
}

// The service after its first poll, so that the child's pipes are gone when the test counts
// descriptors.
std::unique_ptr<Service> startService(const TempDir& state) {
  auto service = Service::start(fakeUpsc("ups-ok"), state.path(), kFileLimit);
  if (!service) {
    ADD_FAILURE() << service.error();
    return nullptr;
  }
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    auto families = scrape((*service)->port());
    if (families && sampleValue(*families, "battery_charge") == 100.0) break;
    std::this_thread::sleep_for(50ms);
  }
  return std::move(*service);
}

// process_open_fds once it is back at the count before the attack or below it (at most 15 s:
// connections that waited in the backlog are still being served and closed), or the last count
// seen. Below: the count before may have caught a scrape's connection not yet closed.
int fdsSettledAt(int port, int before) {
  int after = -1;
  for (auto deadline = Clock::now() + 15s; Clock::now() < deadline;) {
    after = baselineFds(port);
    if (after >= 0 && after <= before) break;
    std::this_thread::sleep_for(100ms);
  }
  return after;
}

// A request whose body never reaches its end, sent on several connections at once.
void flood(const char* label, const std::string& head, char fill, uint64_t bytesPerConnection) {
  TempDir state;
  std::unique_ptr<Service> service = startService(state);
  ASSERT_TRUE(service);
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
  std::unique_ptr<Service> service = startService(state);
  ASSERT_TRUE(service);
  const int port = service->port();
  const int fdsBefore = baselineFds(port);
  // A scraper that connected before the crowd keeps its connection and must keep getting
  // answers with every /proc figure while the crowd holds the rest.
  auto scraper = Connection::open(port);
  ASSERT_TRUE(scraper) << scraper.error();
  std::vector<Connection> crowd;
  for (int i = 0; i < 1100; ++i) {
    auto c = Connection::open(port, 2s);
    ASSERT_TRUE(c) << "connection " << i << ": " << c.error();
    crowd.push_back(std::move(*c));
  }
  const int pollsBefore = polls(state);
  const auto deadline = Clock::now() + 25s;
  int scrapes = 0;
  while (polls(state) < pollsBefore + 3 && Clock::now() < deadline) {
    ASSERT_TRUE(scraper->send(request("/metrics")));
    auto response = scraper->read();
    ASSERT_TRUE(response) << response.error();
    ASSERT_EQ(response->status, 200);
    auto families = parseExposition(response->body);
    ASSERT_TRUE(families) << families.error();
    EXPECT_TRUE(sampleValue(*families, "process_open_fds")) << "a /proc read failed";
    EXPECT_EQ(sampleValue(*families, "process_max_fds"), static_cast<double>(kFileLimit));
    ++scrapes;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_GE(polls(state), pollsBefore + 3) << "polls stopped while the crowd held on";
  ASSERT_TRUE(service->alive()) << service->stderrText();
  const std::string err = service->stderrText();
  EXPECT_NE(err.find("http: Accept error: accept tcp [::]:" + std::to_string(port) +
                     ": accept4: too many open files; retrying in "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("level=fatal"), std::string::npos) << err;
  crowd.clear();
  scraper->close();
  // Once the crowd has gone, the connections that waited in the backlog are served and closed
  // too, and a new scraper gets its answer.
  const int fdsAfter = fdsSettledAt(port, fdsBefore);
  EXPECT_LE(fdsAfter, fdsBefore) << "descriptors left behind";
  EXPECT_TRUE(service->alive()) << service->stderrText();
  std::printf(
      "attack idle crowd: 1100 idle connections under a limit of %llu held across %d "
      "polls, %d scrapes answered meanwhile; resident peak %.1f MiB, after %.1f MiB; "
      "process_open_fds %d before, %d after\n",
      static_cast<unsigned long long>(kFileLimit), polls(state) - pollsBefore, scrapes,
      static_cast<double>(service->peakResidentKiB()) / 1024,
      static_cast<double>(service->residentKiB()) / 1024, fdsBefore, fdsAfter);
}

TEST(Attacks, LargeAcceptHeadersOnManyConnections) {
  TempDir state;
  std::unique_ptr<Service> service = startService(state);
  ASSERT_TRUE(service);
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
