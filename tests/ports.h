// Ports for tests that start servers: a free one of VOLTKEEPER_TEST_PORTS=LOW-HIGH when that
// is set, else one the kernel assigns. The same rule as free_ports in
// tests/integration/harness.py, so that every suite keeps to one range on a shared machine.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace voltkeeper::testports {

// Binds a dual-stack socket to port (0: the kernel picks) on every address; returns the port
// bound, or -1 when something holds it. The socket is closed again at once.
inline int bindAndRelease(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  int bound = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    bound = ntohs(address.sin6_port);
  }
  ::close(fd);
  return bound;
}

// A port nothing holds right now; another process may still take it before the server binds
// it. From the range, ports that no test has picked in the last ten minutes come first (tried
// from a random point), then the longest picked ones; each pick is marked, under a lock, in
// TMPDIR/voltkeeper-test-ports as tests/integration/harness.py marks its own, so that suites
// running at once do not pick the same one. Throws std::runtime_error when
// VOLTKEEPER_TEST_PORTS is not LOW-HIGH (1 <= LOW <= HIGH <= 65535) or holds no free port.
inline int freeTestPort() {
  const char* text = std::getenv("VOLTKEEPER_TEST_PORTS");
  if (text == nullptr || *text == '\0') return bindAndRelease(0);
  // LOW-HIGH, each of one to five digits and nothing else.
  auto number = [](const char*& cursor) {
    int value = 0;
    int digits = 0;
    for (; *cursor >= '0' && *cursor <= '9' && digits < 6; ++cursor, ++digits) {
      value = value * 10 + (*cursor - '0');
    }
    return digits >= 1 && digits <= 5 ? value : -1;
  };
  const char* cursor = text;
  int low = number(cursor);
  int high = -1;
  if (low >= 0 && *cursor == '-') {
    ++cursor;
    high = number(cursor);
  }
  if (*cursor != '\0') low = -1;
  if (!(1 <= low && low <= high && high <= 65535)) {
    throw std::runtime_error(std::string("VOLTKEEPER_TEST_PORTS=") + text +
                             ": not LOW-HIGH with 1 <= LOW <= HIGH <= 65535");
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string marks =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/voltkeeper-test-ports";
  ::mkdir(marks.c_str(), 0755);
  int lock = ::open((marks + "/lock").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    throw std::runtime_error("cannot lock " + marks + "/lock");
  }
  ::time_t now = ::time(nullptr);
  auto pickedAt = [&](int port) -> ::time_t {
    struct stat st {};
    if (::stat((marks + "/" + std::to_string(port)).c_str(), &st) != 0) return 0;
    return now - st.st_mtime < 600 ? st.st_mtime : 0;
  };
  int count = high - low + 1;
  std::random_device device;
  int start = std::uniform_int_distribution<int>(0, count - 1)(device);
  std::vector<std::pair<::time_t, int>> order;
  for (int i = 0; i < count; ++i) {
    int port = low + (start + i) % count;
    order.emplace_back(pickedAt(port), port);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  int found = -1;
  for (const auto& [at, port] : order) {
    if (bindAndRelease(port) == port) {
      found = port;
      int mark = ::open((marks + "/" + std::to_string(port)).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (mark >= 0) {
        ::futimens(mark, nullptr);
        ::close(mark);
      }
      break;
    }
  }
  ::close(lock);
  if (found < 0)
    throw std::runtime_error(std::string("VOLTKEEPER_TEST_PORTS=") + text + ": no port free");
  return found;
}

}  // namespace voltkeeper::testports
