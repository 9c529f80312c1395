// Anonymous clients that try to blind the scraper: more connections than the descriptor budget,
// idle or trickling a header; headers of almost 1 MiB on hundreds of connections; redirects of
// 1 MiB targets whose answers nobody reads; gzip scrapes pipelined on a connection that never
// reads. The service runs under a 1024 descriptor limit (soft and hard). While an attack runs,
// another client scrapes on a fresh connection every 100 ms: each scrape must be answered
// within a second, and the service's resident peak must stay within 96 MiB.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "harness.h"

namespace voltkeeper::load {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kFileLimit = 1024;
constexpr int64_t kPeakBoundKiB = 96 * 1024;
// An instrumented service answers several times slower, more so under load: there the bound
// only catches a scrape that waits for the attack to end.
constexpr std::chrono::milliseconds kScrapeBound = kSanitized ? 5000ms : 1000ms;
// How long an attack goes on once its connections are open.
constexpr auto kAttackTime = 8s;

double mib(int64_t kib) { return static_cast<double>(kib) / 1024; }

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One scrape on a fresh connection, timed from the connect to the parsed body; the time in ms,
// or what went wrong.
Checked<double> timedScrape(int port) {
  const auto start = Clock::now();
  auto c = Connection::open(port, kScrapeBound);
  if (!c) return std::unexpected(c.error());
  if (!c->send(request("/metrics"))) return std::unexpected("send failed");
  const auto left =
      kScrapeBound - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  auto response = c->read(false, std::max(left, 1ms));
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return std::unexpected("status " + std::to_string(response->status));
  }
  auto families = parseExposition(response->body);
  if (!families) return std::unexpected(families.error());
  return millisecondsSince(start);
}

// The scraper: scrapes on a fresh connection every 100 ms on its own thread, from construction
// until stop(), and keeps the slowest time, the failures and the first of them. A scrape that
// takes longer than the bound is a failure: it is cut off there. The figures are read after
// stop(), which joins the thread.
class Scraper {
 public:
  explicit Scraper(int port)
      : thread_([this, port](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto start = Clock::now();
            Checked<double> ms = timedScrape(port);
            slowestMs_ = std::max(slowestMs_, ms ? *ms : millisecondsSince(start));
            if (ms) {
              ++answered_;
            } else if (failed_++ == 0) {
              firstFailure_ = ms.error();
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}

  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_; }
  int failed() const { return failed_; }
  double slowestMs() const { return slowestMs_; }
  const std::string& firstFailure() const { return firstFailure_; }

 private:
  int answered_ = 0;
  int failed_ = 0;
  double slowestMs_ = 0;
  std::string firstFailure_;
  std::jthread thread_;  // last: it starts once the counts exist
};

// Starts the service, runs the attack with the scraper going and checks the bounds; the attack
// returns its own figures for the line the test prints.
void underAttack(const char* label, const std::function<std::string(int port)>& attack) {
  ASSERT_GE(raiseOpenFileLimit(8192), 2048u) << "the attacks need over 1100 descriptors";
  TempDir state;
  auto started = startPolled(state, kFileLimit);
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<Service> service = std::move(*started);
  const int port = service->port();
  const int fdsBefore = baselineFds(port);
  Scraper scraper(port);
  const std::string figures = attack(port);
  scraper.stop();
  ASSERT_TRUE(service->alive()) << service->stderrText();
  const int64_t peak = service->peakResidentKiB();
  const int fdsAfter = fdsSettledAt(port, fdsBefore);
  EXPECT_GT(scraper.answered(), 0);
  EXPECT_EQ(scraper.failed(), 0) << "scrapes not answered within " << kScrapeBound.count()
                                 << " ms, the first: " << scraper.firstFailure();
  if (kChecksMemory) {
    EXPECT_LE(peak, kPeakBoundKiB) << "KiB resident at the peak";
  }
  EXPECT_LE(fdsAfter, fdsBefore) << "descriptors left behind";
  EXPECT_EQ(service->stderrText().find("level=fatal"), std::string::npos) << service->stderrText();
  std::printf(
      "attack %s: %s; %d scrapes answered, %d late or failed, max scrape latency %.0f ms; "
      "resident peak %.1f MiB; process_open_fds %d before, %d after\n",
      label, figures.c_str(), scraper.answered(), scraper.failed(), scraper.slowestMs(), mib(peak),
      fdsBefore, fdsAfter);
}

// What each connection of a crowd does: send its bytes as fast as the service takes them, or
// one more byte every 100 ms, and read nothing. A connection the service closes is replaced
// when reconnect is set. The connections open evenly over the ramp.
struct CrowdPlan {
  int connections = 0;
  std::string bytes;
  bool trickle = false;
  bool reconnect = false;
  std::chrono::milliseconds ramp{0};
};

// Runs a crowd from this thread for kAttackTime after the ramp, polling every connection at
// once, so that no connection waits on another's sends; then closes it and returns its
// figures.
std::string runCrowd(int port, const CrowdPlan& plan) {
  struct Member {
    std::optional<Connection> connection;
    size_t sent = 0;
  };
  std::vector<Member> members(static_cast<size_t>(plan.connections));
  const auto start = Clock::now();
  const auto end = start + plan.ramp + kAttackTime;
  auto nextTrickle = start;
  size_t begun = 0;  // members opened for the first time
  int opened = 0;
  int closedByService = 0;
  int failedConnects = 0;
  uint64_t sent = 0;
  auto connect = [&](Member& m) {
    m.sent = 0;
    m.connection.reset();
    auto c = Connection::open(port, 1s);
    if (!c) {
      ++failedConnects;
      return;
    }
    m.connection.emplace(std::move(*c));
    ++opened;
  };
  // Sends up to n more bytes; false if the service has closed the connection.
  auto sendMore = [&](Member& m, size_t n) {
    n = std::min(n, plan.bytes.size() - m.sent);
    if (n == 0) return true;
    ssize_t k =
        ::send(m.connection->fd(), plan.bytes.data() + m.sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      m.sent += static_cast<size_t>(k);
      sent += static_cast<uint64_t>(k);
      return true;
    }
    return k < 0 && (errno == EAGAIN || errno == EINTR);
  };
  auto closed = [&](Member& m) {
    ++closedByService;
    m.connection.reset();
    if (plan.reconnect && Clock::now() < end) connect(m);
  };
  std::vector<pollfd> fds;
  std::vector<Member*> polled;
  // Bounded in time, and in count: reconnects are at most one per poll round per connection.
  for (int round = 0; round < 1'000'000 && Clock::now() < end; ++round) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    const size_t due =
        plan.ramp.count() == 0
            ? members.size()
            : std::min(members.size(), members.size() * static_cast<size_t>(elapsed.count()) /
                                           static_cast<size_t>(plan.ramp.count()));
    while (begun < due) connect(members[begun++]);
    fds.clear();
    polled.clear();
    for (Member& m : members) {
      if (!m.connection) continue;
      short events = POLLRDHUP;
      if (!plan.trickle && m.sent < plan.bytes.size()) events |= POLLOUT;
      fds.push_back(pollfd{m.connection->fd(), events, 0});
      polled.push_back(&m);
    }
    ::poll(fds.data(), fds.size(), 50);
    for (size_t i = 0; i < fds.size(); ++i) {
      Member& m = *polled[i];
      if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        closed(m);
      } else if ((fds[i].revents & POLLOUT) && !sendMore(m, plan.bytes.size())) {
        closed(m);
      }
    }
    if (plan.trickle && Clock::now() >= nextTrickle) {
      nextTrickle += 100ms;
      for (Member& m : members) {
        if (m.connection && !sendMore(m, 1)) closed(m);
      }
    }
  }
  int open = 0;
  for (const Member& m : members) open += m.connection ? 1 : 0;
  char text[256];
  std::snprintf(text, sizeof text,
                "%d connections (%d opened in all, %d closed by the service, %d connects "
                "failed), %.1f MiB sent",
                open, opened, closedByService, failedConnects,
                static_cast<double>(sent) / (1 << 20));
  return text;
}

// The send queue in bytes of the service's end of a loopback connection: tx_queue of the line
// of /proc/net/tcp6 or /proc/net/tcp whose local port is the service's and remote port the
// client's, or -1 if there is none.
int64_t serviceSendQueue(int servicePort, int clientPort) {
  auto hex = [](std::string_view text) {
    int64_t value = -1;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
  };
  auto port = [&](const std::string& address) {
    return hex(std::string_view(address).substr(address.find(':') + 1));
  };
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (port(local) == servicePort && port(remote) == clientPort) {
        return hex(std::string_view(queues).substr(0, queues.find(':')));
      }
    }
  }
  return -1;
}

// How many complete responses, each a head and the Content-Length body it announces, begin
// bytes, and how many bytes they take.
std::pair<int, size_t> completeResponses(std::string_view bytes) {
  int count = 0;
  size_t used = 0;
  while (true) {
    std::string_view rest = bytes.substr(used);
    const size_t headEnd = rest.find("\r\n\r\n");
    const size_t field = rest.find("\r\nContent-Length: ");
    if (!rest.starts_with("HTTP/1.1 ") || headEnd == std::string_view::npos ||
        field == std::string_view::npos || field > headEnd) {
      break;
    }
    size_t length = 0;
    std::string_view value = rest.substr(field + 18);
    std::from_chars(value.data(), value.data() + value.size(), length);
    if (headEnd + 4 + length > rest.size()) break;
    used += headEnd + 4 + length;
    ++count;
  }
  return {count, used};
}

// Pipelines gzip scrapes on one connection that never reads, until the sends have blocked for
// half a second (at most 20 s); once the service has had 2 s more to stop, counts the responses
// it computed: the complete ones in the client's receive queue, the rest of that queue and the
// service's send queue in responses of the same size, and the one it holds while it waits to
// write.
std::string unreadPipeline(int port) {
  auto c = Connection::open(port);
  if (!c) {
    ADD_FAILURE() << c.error();
    return "no connection";
  }
  const int fd = c->fd();
  const std::string one = request("/metrics", "Accept-Encoding: gzip\r\n");
  std::string batch;
  while (batch.size() < 64 * 1024) batch += one;
  uint64_t sentBytes = 0;
  size_t offset = 0;
  bool blocked = false;
  for (auto deadline = Clock::now() + 20s; !blocked && Clock::now() < deadline;) {
    ssize_t n =
        ::send(fd, batch.data() + offset, batch.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sentBytes += static_cast<uint64_t>(n);
      offset = (offset + static_cast<size_t>(n)) % batch.size();
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      blocked = ::poll(&p, 1, 500) == 0;
    } else {
      ADD_FAILURE() << "the service closed the pipelining connection";
      break;
    }
  }
  EXPECT_TRUE(blocked) << "the sends did not block within 20 s";
  std::this_thread::sleep_for(2s);
  int queued = 0;
  ::ioctl(fd, FIONREAD, &queued);
  std::string peeked(static_cast<size_t>(std::max(queued, 0)), '\0');
  const ssize_t got = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
  peeked.resize(static_cast<size_t>(std::max<ssize_t>(got, 0)));
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  const int64_t unsent = serviceSendQueue(port, ntohs(local.sin_port));
  EXPECT_GE(unsent, 0) << "no line for the connection in /proc/net/tcp6 or /proc/net/tcp";
  const auto [complete, used] = completeResponses(peeked);
  if (complete == 0) {
    ADD_FAILURE() << "no complete response in the client's receive queue of " << peeked.size()
                  << " bytes";
    return "no response";
  }
  const double size = static_cast<double>(used) / complete;
  const double rest =
      static_cast<double>(peeked.size() - used + static_cast<size_t>(std::max<int64_t>(unsent, 0)));
  const int computed = complete + static_cast<int>(std::ceil(rest / size)) + 1;
  EXPECT_LT(computed, 100) << "responses computed for a client that reads none";
  char text[320];
  std::snprintf(text, sizeof text,
                "1 connection pipelined %llu gzip scrapes and read none, %d responses computed "
                "(%d in its receive queue, %.1f KiB in the service's send queue, %.0f bytes "
                "each)",
                static_cast<unsigned long long>(sentBytes / one.size()), computed, complete,
                static_cast<double>(unsent) / 1024, size);
  return text;
}

const std::string kHeaderStart = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-a: ";

TEST(Pressure, IdleConnectionsBeyondTheBudget) {
  underAttack("idle beyond budget", [](int port) {
    return runCrowd(
        port, {.connections = 1100, .bytes = "", .trickle = false, .reconnect = false, .ramp = 2s});
  });
}

TEST(Pressure, HeadersTrickledBeyondTheBudget) {
  // At a byte every 100 ms the header is never done within the attack.
  underAttack("trickled headers", [](int port) {
    return runCrowd(port, {.connections = 1100,
                           .bytes = kHeaderStart + std::string(1000, 'a'),
                           .trickle = true,
                           .reconnect = false,
                           .ramp = 2s});
  });
}

TEST(Pressure, HeadersOfNearly1MiBOnHundredsOfConnections) {
  // Under the header limit, so that the service has to keep it, and never ended.
  underAttack("large headers", [](int port) {
    return runCrowd(port, {.connections = 300,
                           .bytes = kHeaderStart + std::string((1 << 20) - 256, 'a'),
                           .trickle = false,
                           .reconnect = true,
                           .ramp = 0ms});
  });
}

TEST(Pressure, RedirectsOf1MiBTargetsNeverRead) {
  // Each quote of the target becomes %22 in the Location, and the body repeats the Location:
  // an answer of about 6 MiB to a request of 1 MiB.
  underAttack("unread redirects", [](int port) {
    return runCrowd(port, {.connections = 100,
                           .bytes = request("//" + std::string((1 << 20) - 256, '"')),
                           .trickle = false,
                           .reconnect = true,
                           .ramp = 0ms});
  });
}

TEST(Pressure, PipelinedGzipScrapesNeverRead) { underAttack("unread pipeline", unreadPipeline); }

}  // namespace
}  // namespace voltkeeper::load
