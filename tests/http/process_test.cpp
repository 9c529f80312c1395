// The built service over raw loopback sockets: connection handling that only the real binary,
// its threads and its sockets show.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../ports.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(5);

int remainingMs(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A port that is free on every address right now (the service gets it a moment later).
int freePort() { return voltkeeper::testports::freeTestPort(); }

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The service run with the fake upsc on a port of its own; killed by pid at the end.
class Service {
 public:
  // fileLimit, when set, caps the service's open descriptors. journalStream, when set, is passed
  // as JOURNAL_STREAM; "own" stands for the device and inode of the service's standard error.
  explicit Service(int port, bool captureStderr = false, rlim_t fileLimit = 0,
                   const char* journalStream = nullptr)
      : port_(port) {
    int errPipe[2] = {-1, -1};
    if (captureStderr) {
      EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    }
    std::string portText = std::to_string(port);
    std::string upsc = std::string(VOLTKEEPER_FIXTURES) + "/http/upsc";
    pid_ = ::fork();
    if (pid_ == 0) {
      int devNull = ::open("/dev/null", O_RDWR);
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(captureStderr ? errPipe[1] : devNull, 2);
      if (devNull > 2) ::close(devNull);
      if (journalStream != nullptr) {
        struct stat status {};
        ::fstat(2, &status);
        const std::string own = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
        ::setenv("JOURNAL_STREAM",
                 std::strcmp(journalStream, "own") == 0 ? own.c_str() : journalStream, 1);
      }
      // Set last, so that a limit as small as the standard descriptors still lets them be set
      // up; the service starts with 0, 1 and 2 open and nothing else.
      if (fileLimit != 0) {
        rlimit limit{fileLimit, fileLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      const char* argv[] = {VOLTKEEPER_BINARY, "-ups",  "test",       "-port",
                            portText.c_str(),  "-upsc", upsc.c_str(), nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    if (captureStderr) {
      ::close(errPipe[1]);
      stderr_ = errPipe[0];
    }
  }
  ~Service() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stderr_ >= 0) ::close(stderr_);
  }

  // Waits until the port accepts connections; false if the service exited or time ran out.
  bool ready() {
    auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      if (exitStatus(std::chrono::milliseconds(0))) return false;
      if (int fd = connectTo(port_); fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The exit status (or 128 + signal) once the process ended within the wait.
  std::optional<int> exitStatus(std::chrono::milliseconds wait) {
    if (exited_) return status_;
    auto deadline = Clock::now() + wait;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (wait.count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return std::nullopt;
  }

  // Standard error read while the process runs, until it holds text or time runs out.
  std::string standardErrorUntil(const std::string& text) {
    auto deadline = Clock::now() + kWait;
    while (captured_.find(text) == std::string::npos) {
      pollfd p{stderr_, POLLIN, 0};
      if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
      char buffer[4096];
      ssize_t n = ::read(stderr_, buffer, sizeof buffer);
      if (n <= 0) break;
      captured_.append(buffer, static_cast<size_t>(n));
    }
    return captured_;
  }

  // Everything written to standard error, once the process has ended.
  std::string standardError() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(stderr_, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<size_t>(n));
    return out;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  int port_;
  pid_t pid_ = -1;
  int stderr_ = -1;
  std::string captured_;
  bool exited_ = false;
  int status_ = 0;
};

class Client {
 public:
  explicit Client(int port) : fd_(connectTo(port)) { EXPECT_GE(fd_, 0); }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close early, as for an oversized header
      sent += static_cast<size_t>(n);
    }
  }

  // One response: head and Content-Length body; empty if the connection ended first.
  std::string response(bool withBody = true) {
    auto deadline = Clock::now() + kWait;
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return {};
    }
    headEnd += 4;
    std::size_t length = 0;
    std::size_t at = buffer_.find("Content-Length: ");
    if (withBody && at != std::string::npos && at < headEnd)
      length = std::stoul(buffer_.substr(at + 16));
    while (buffer_.size() < headEnd + length) {
      if (!fill(deadline)) return {};
    }
    std::string out = buffer_.substr(0, headEnd + length);
    buffer_.erase(0, headEnd + length);
    return out;
  }

  // Whether the server closes the connection (EOF) with nothing more sent.
  bool closedByServer() {
    auto deadline = Clock::now() + kWait;
    while (fill(deadline)) {
    }
    return eof_ && buffer_.empty();
  }

  // Everything up to the server's close.
  std::string untilClose() {
    auto deadline = Clock::now() + kWait;
    while (fill(deadline)) {
    }
    EXPECT_TRUE(eof_);
    return std::exchange(buffer_, {});
  }

  // Resets the connection instead of closing it in order.
  void abort() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill(Clock::time_point deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

bool hasField(const std::string& response, const std::string& field) {
  std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
  return head.find("\r\n" + field + "\r\n") != std::string::npos;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.emplace(freePort());
    ASSERT_TRUE(service_->ready()) << "the service did not start listening";
  }
  int port() const { return service_->port(); }
  void expectStillServing() {
    Client client(port());
    client.send("GET /debug/vars HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusLine(client.response()), "HTTP/1.1 200 OK");
    EXPECT_EQ(service_->exitStatus(std::chrono::milliseconds(0)), std::nullopt);
  }
  std::optional<Service> service_;
};

TEST_F(ServiceTest, ServesTheEndpoints) {
  Client client(port());
  client.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string metrics = client.response();
  EXPECT_EQ(statusLine(metrics), "HTTP/1.1 200 OK");
  EXPECT_TRUE(hasField(metrics, "Content-Type: text/plain; version=0.0.4; charset=utf-8"))
      << metrics;
  EXPECT_NE(metrics.find("\r\nDate: "), std::string::npos);

  client.send("HEAD /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
  std::string head = client.response(false);
  EXPECT_TRUE(hasField(head, "Content-Encoding: gzip")) << head;
  EXPECT_EQ(head.find("Content-Length: 0\r\n"), std::string::npos)
      << "a gzip stream is never empty";

  client.send("GET /debug/vars HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string vars = client.response();
  EXPECT_TRUE(hasField(vars, "Content-Type: application/json; charset=utf-8"));
  EXPECT_NE(vars.find("\r\n\r\n{\n\"cmdline\": [\"" VOLTKEEPER_BINARY "\",\"-ups\",\"test\""),
            std::string::npos)
      << vars.substr(0, 300);

  client.send("GET /metrics/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string missing = client.response();
  EXPECT_EQ(statusLine(missing), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(missing.ends_with("\r\n\r\n404 page not found\n"));
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServiceTest, KeepsConnectionsAliveByVersionRules) {
  {
    Client client(port());
    client.send(
        "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /debug/vars HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusLine(client.response()), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusLine(client.response()), "HTTP/1.1 200 OK");
    client.send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string last = client.response();
    EXPECT_TRUE(hasField(last, "Connection: close")) << last;
    EXPECT_TRUE(client.closedByServer());
  }
  {
    Client client(port());
    client.send("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string first = client.response();
    EXPECT_EQ(statusLine(first), "HTTP/1.0 200 OK");
    EXPECT_TRUE(hasField(first, "Connection: keep-alive")) << first;
    client.send("GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(statusLine(client.response()), "HTTP/1.0 200 OK");
    EXPECT_TRUE(client.closedByServer());
  }
}

TEST_F(ServiceTest, DropsAnUnreadRequestBodyAndGoesOn) {
  Client client(port());
  client.send(
      "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello worldGET /nope "
      "HTTP/1.1\r\n"
      "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
      "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(statusLine(client.response()), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(client.response()), "HTTP/1.1 404 Not Found");
  std::string options = client.response();
  EXPECT_EQ(statusLine(options), "HTTP/1.1 200 OK");
  EXPECT_TRUE(hasField(options, "Content-Length: 0"));
}

TEST_F(ServiceTest, AnswersBadRequestsAndCloses) {
  const std::string bare400 =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\n\r\n"
      "400 Bad Request";
  struct Case {
    const char* label;
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", bare400},
      {"bad header line", "GET /metrics HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", bare400},
      {"unsupported version", "GET /metrics HTTP/3.0\r\nHost: x\r\n\r\n", bare400},
      {"HTTP/1.1 without Host", "GET /metrics HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header"},
  };
  for (const Case& c : cases) {
    Client client(port());
    client.send(c.request);
    EXPECT_EQ(client.untilClose(), c.want) << c.label;
  }
  expectStillServing();
}

TEST_F(ServiceTest, AnswersTheHttp2PrefaceWith400) {
  Client client(port());
  client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  std::string response = client.untilClose();
  EXPECT_EQ(statusLine(response), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(hasField(response, "Connection: close")) << response;
  EXPECT_TRUE(hasField(response, "Content-Length: 0")) << response;
  EXPECT_TRUE(response.ends_with("\r\n\r\n"));

  Client star(port());
  star.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statusLine(star.untilClose()), "HTTP/1.1 400 Bad Request");
}

TEST_F(ServiceTest, LimitsTheHeaderBlockTo1MiBPlus4KiB) {
  // The request line, every field and the empty line together, one byte over in the second.
  const std::string start = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: ";
  const std::size_t limit = (1 << 20) + 4096;
  const std::size_t fill = limit - start.size() - 4;
  {
    Client client(port());
    client.send(start + std::string(fill, 'a') + "\r\n\r\n");
    EXPECT_EQ(statusLine(client.response()), "HTTP/1.1 200 OK");
  }
  {
    Client client(port());
    client.send(start + std::string(fill + 1, 'a') + "\r\n\r\n");
    EXPECT_EQ(client.untilClose(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  }
  expectStillServing();
}

TEST_F(ServiceTest, SurvivesClientsThatHangUpMidResponse) {
  std::string pipelined;
  for (int i = 0; i < 300; ++i) pipelined += "GET /debug/vars HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int round = 0; round < 20; ++round) {
    Client client(port());
    client.send(pipelined);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    client.abort();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expectStillServing();
}

TEST(ServiceStart, RetriesAcceptWhenOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build also checks dynamic types (UBSan's vptr check), and its runtime needs a
  // free descriptor to look at an object's vtable: with none left it reports every checked call
  // as one on an object of the wrong type. This test leaves the service none on purpose.
  GTEST_SKIP() << "UBSan's type check cannot run in a process without a free descriptor";
#endif
  Service service(freePort(), true);
  ASSERT_TRUE(service.ready());
  // A poll that cannot make its child's pipes ends the service. Once a scrape shows the first
  // poll's reading, the next is 5 s away, and the limit is back long before.
  bool polled = false;
  for (auto deadline = Clock::now() + kWait; !polled && Clock::now() < deadline;) {
    Client scraper(service.port());
    scraper.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    polled = scraper.response().find("\nbattery_charge 100\n") != std::string::npos;
    if (!polled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(polled) << "no scrape showed the first poll";
  // Every accept then fails as in a process out of descriptors: 0, 1 and 2 stay open, so no
  // new one fits under a soft limit of 3. The connection budget, counted from the limit at
  // start, is far from full, so these are real accept failures. The hard limit stays as it
  // is: raising it back would need CAP_SYS_RESOURCE, which even root may lack in a container.
  rlimit held{};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &held), 0);
  const rlimit low{3, held.rlim_max};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(service.port()));
  const std::string error =
      "http: Accept error: accept tcp [::]:" + std::to_string(service.port()) +
      ": accept4: too many open files; retrying in ";
  std::string err = service.standardErrorUntil(error + "20ms\n");
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &held, nullptr), 0) << std::strerror(errno);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = err.substr(at, end - at);
    if (line.find("Accept error") != std::string::npos) lines.push_back(line);
  }
  // Every line has the date, the error and a delay; an accept that succeeds in between starts
  // the delays over, so look for one unbroken 5, 10, 20 run.
  std::string delays;
  for (const std::string& line : lines) {
    ASSERT_GT(line.size(), 20 + error.size()) << line;
    EXPECT_EQ(line.substr(20, error.size()), error) << line;
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[7], '/');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line[16], ':');
    EXPECT_EQ(line[19], ' ');
    delays += line.substr(20 + error.size()) + " ";
  }
  EXPECT_NE(delays.find("5ms 10ms 20ms "), std::string::npos) << err;
  clients.clear();
  Client client(service.port());
  client.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statusLine(client.response()), "HTTP/1.1 200 OK");
  EXPECT_EQ(service.exitStatus(std::chrono::milliseconds(0)), std::nullopt);
}

TEST(ServiceStart, TooFewDescriptorsToStartIsFatal) {
#if defined(__SANITIZE_ADDRESS__)
  // As above: under a limit of 4 the sanitizer runtime has no descriptor for its type check
  // and reports the first checked call in main, before the service can count anything.
  GTEST_SKIP() << "UBSan's type check cannot run in a process with so few descriptors";
#endif
  // Standard input, output and error leave one descriptor under a limit of 4: too few for the
  // poller's pipes and the server's event loops together, whichever start-up reaches first.
  // Each start must end the same way, with one fatal line and no abort.
  for (int start = 1; start <= 6; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Service service(freePort(), true, 4);
    const std::optional<int> status = service.exitStatus(kWait);
    ASSERT_TRUE(status) << "still running";
    const std::string err = service.standardError();
    EXPECT_EQ(*status, 1) << "(128 + a signal when it died of one) " << err;
    EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
    std::vector<std::string> fatal;
    for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string line = err.substr(at, end - at);
      if (line.find("level=fatal") != std::string::npos) fatal.push_back(line);
    }
    EXPECT_EQ(fatal.size(), 1u) << err;
    if (!fatal.empty()) {
      EXPECT_NE(fatal[0].find("open-file limit 4 is too low"), std::string::npos) << fatal[0];
    }
  }
}

// A port some other socket listens on, for as long as this lives.
class TakenPort {
 public:
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(ServiceStart, ListenFailureIsFatal) {
  const TakenPort taken;
  const int port = taken.port();

  Service service(port, true);
  EXPECT_EQ(service.exitStatus(kWait), 1);
  std::string err = service.standardError();
  EXPECT_NE(err.find("listen tcp :" + std::to_string(port) + ": bind: address already in use"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("fatal"), std::string::npos) << err;
}

TEST(ServiceStart, LinesCarryTheirPriorityOnlyInTheJournal) {
  // A taken port: the two start-up lines, then the fatal one. In the journal each starts with
  // its syslog priority and is otherwise the plain line; with a JOURNAL_STREAM that names
  // another stream (inherited from a parent, say) nothing changes.
  const TakenPort taken;
  const int port = taken.port();
  const struct {
    const char* journalStream;
    std::vector<std::string> prefixes;
  } cases[] = {
      {"own", {"<6>time=", "<6>time=", "<3>time="}},
      {"1:1", {"time=", "time=", "time="}},
      {"not a stream", {"time=", "time=", "time="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journalStream);
    Service service(port, true, 0, c.journalStream);
    ASSERT_EQ(service.exitStatus(kWait), 1);
    const std::string err = service.standardError();
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(err.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), c.prefixes.size()) << err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.prefixes[i])) << lines[i];
    }
    EXPECT_NE(lines[2].find(" level=fatal msg=\"listen tcp :" + std::to_string(port)),
              std::string::npos)
        << lines[2];
  }
}

}  // namespace
