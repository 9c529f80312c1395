// Opens many keep-alive connections to a loopback HTTP server, completes one request on each,
// then holds them all idle until its standard input closes or the hold time ends. Used to
// measure what an idle connection costs a server and whether it still answers while holding
// them.
//
//   idleconns --port P --count N [--host 127.0.0.1] [--path /metrics] [--inflight 64]
//             [--setup-timeout 60] [--hold 120]
//
// Prints "opened=... answered=... failed=..." and then "ready" once every connection has
// had its answer (or failed); prints "dropped=..." (connections the server closed while
// held) when done. Connections are closed with a reset so that no TIME_WAIT is left behind.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class State { kConnecting, kReading, kIdle, kFailed, kDropped };

struct Conn {
  int fd = -1;
  State state = State::kConnecting;
  std::string sent;
  size_t sentAt = 0;
  std::string got;
};

// Whether got holds one complete response: headers, then Content-Length bytes or a chunked
// body up to its last chunk.
bool complete(const std::string& got) {
  size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = got.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t body = end + 4;
  size_t at = head.find("\r\ncontent-length:");
  if (at != std::string::npos) {
    size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    return got.size() >= body + length;
  }
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    return got.size() >= body + 5 && std::string_view(got).ends_with("0\r\n\r\n");
  }
  return false;
}

void closeReset(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string path = "/metrics";
  int port = 0;
  long count = 0;
  long inflight = 64;
  double setupTimeout = 60;
  double hold = 120;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--host") host = value;
    else if (name == "--path") path = value;
    else if (name == "--port") port = std::atoi(value);
    else if (name == "--count") count = std::atol(value);
    else if (name == "--inflight") inflight = std::atol(value);
    else if (name == "--setup-timeout") setupTimeout = std::atof(value);
    else if (name == "--hold") hold = std::atof(value);
    else {
      std::fprintf(stderr, "idleconns: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (port <= 0 || count <= 0) {
    std::fprintf(stderr, "usage: idleconns --port P --count N [options]\n");
    return 2;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "idleconns: bad host %s\n", host.c_str());
    return 2;
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n\r\n";

  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<size_t>(count));
  long started = 0;
  long pending = 0;
  long answered = 0;
  long failed = 0;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(setupTimeout * 1000));

  auto fail = [&](Conn& c) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    closeReset(c.fd);
    c.fd = -1;
    c.state = State::kFailed;
    --pending;
    ++failed;
  };
  auto start = [&](size_t index) {
    Conn& c = conns[index];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ++pending;
    if (c.fd < 0) {
      c.state = State::kFailed;
      --pending;
      ++failed;
      return;
    }
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.sent = request;
    int rc = connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc < 0 && errno != EINPROGRESS) {
      fail(c);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = index;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  };

  std::vector<epoll_event> events(256);
  while ((started < count || pending > 0) && std::chrono::steady_clock::now() < deadline) {
    while (started < count && pending < inflight) start(static_cast<size_t>(started++));
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      Conn& c = conns[events[static_cast<size_t>(i)].data.u64];
      uint32_t what = events[static_cast<size_t>(i)].events;
      if (c.state == State::kConnecting) {
        if (what & EPOLLERR) {
          fail(c);
          continue;
        }
        if (what & EPOLLOUT) {
          ssize_t put = send(c.fd, c.sent.data() + c.sentAt, c.sent.size() - c.sentAt, MSG_NOSIGNAL);
          if (put < 0 && errno != EAGAIN) {
            fail(c);
            continue;
          }
          if (put > 0) c.sentAt += static_cast<size_t>(put);
          if (c.sentAt == c.sent.size()) {
            c.state = State::kReading;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = events[static_cast<size_t>(i)].data.u64;
            epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
          }
        }
        continue;
      }
      if (c.state == State::kReading) {
        char buffer[65536];
        for (;;) {
          ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
          if (got > 0) {
            c.got.append(buffer, static_cast<size_t>(got));
            continue;
          }
          if (got == 0 || errno != EAGAIN) {
            fail(c);
          }
          break;
        }
        if (c.state == State::kReading && complete(c.got)) {
          c.state = State::kIdle;
          std::string().swap(c.got);
          std::string().swap(c.sent);
          --pending;
          ++answered;
        }
        continue;
      }
      if (c.state == State::kIdle && (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        c.state = State::kDropped;
      }
    }
  }
  std::printf("opened=%ld answered=%ld failed=%ld\nready\n", started, answered,
              failed + pending + (count - started));
  std::fflush(stdout);

  // Hold until stdin closes or the hold time ends, noticing connections the server drops.
  const auto holdEnd =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(hold * 1000));
  epoll_event stdinEvent{};
  stdinEvent.events = EPOLLIN | EPOLLHUP;
  stdinEvent.data.u64 = ~uint64_t{0};
  epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &stdinEvent);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < holdEnd) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    for (int i = 0; i < n; ++i) {
      uint64_t index = events[static_cast<size_t>(i)].data.u64;
      if (index == ~uint64_t{0}) {
        char sink[256];
        if (read(STDIN_FILENO, sink, sizeof sink) <= 0) done = true;
        continue;
      }
      Conn& c = conns[index];
      if (c.state == State::kIdle) {
        c.state = State::kDropped;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      }
    }
  }
  long dropped = 0;
  for (Conn& c : conns) {
    if (c.state == State::kDropped) ++dropped;
    if (c.fd >= 0) closeReset(c.fd);
  }
  std::printf("dropped=%ld\n", dropped);
  return 0;
}
