#include "harness.h"

#include "../ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace voltkeeper::load {

const std::vector<std::string> kUpsGauges = {"battery_charge",    "battery_pack",
                                             "battery_voltage",   "battery_voltage_nominal",
                                             "input_voltage",     "input_voltage_nominal",
                                             "output_voltage",    "output_voltage_nominal",
                                             "ups_power_nominal", "ups_temp",
                                             "ups_load",          "ups_status"};

namespace {

std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Checked<int> connectTo(int port, int receiveBuffer, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errnoText("socket"));
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A blocking connect on loopback either completes or is refused at once; the time-out only
  // matters when the accept queue is full.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::string text = errnoText("connect");
    ::close(fd);
    return std::unexpected(text);
  }
  return fd;
}

Checked<double> readNumber(std::string_view text) {
  if (text == "NaN") return std::nan("");
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return std::unexpected("value \"" + std::string(text) + "\" is not a number");
  }
  return value;
}

}  // namespace

// ---- files and processes -------------------------------------------------------------------

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/voltkeeper-load-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) std::abort();
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string fakeUpsc(std::string_view name) {
  return std::string(VOLTKEEPER_LOAD_FAKES) + "/" + std::string(name);
}

uint64_t raiseOpenFileLimit(uint64_t cap) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t wanted = std::min<rlim_t>(limit.rlim_max, cap);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

int freePort() { return testports::freeTestPort(); }

Service::Service(pid_t pid, int port, std::string stderrPath)
    : pid_(pid), port_(port), stderrPath_(std::move(stderrPath)) {}

Checked<std::unique_ptr<Service>> Service::start(const std::string& upsc, const std::string& ups,
                                                 uint64_t fileLimit) {
  auto dir = std::make_unique<TempDir>();
  std::string stderrPath = dir->path() + "/stderr";
  int port = freePort();
  if (port <= 0) return std::unexpected("no free port");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string portText = std::to_string(port);
  std::string binary = VOLTKEEPER_BINARY;
  std::vector<char*> argv = {binary.data(),
                             const_cast<char*>("-ups"),
                             const_cast<char*>(ups.c_str()),
                             const_cast<char*>("-port"),
                             portText.data(),
                             const_cast<char*>("-upsc"),
                             const_cast<char*>(upsc.c_str()),
                             nullptr};
  // The limit is set by a shell that then becomes the service, so it holds from the first
  // instruction and the pid stays the service's.
  std::string shell = "/bin/sh";
  std::string script = "ulimit -n " + std::to_string(fileLimit) + " && exec \"$0\" \"$@\"";
  std::string dashC = "-c";
  if (fileLimit != 0) {
    argv.insert(argv.begin(), {shell.data(), dashC.data(), script.data()});
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("spawn " + binary + ": " + std::strerror(rc));

  std::unique_ptr<Service> service(new Service(pid, port, stderrPath));
  service->dir_ = std::move(dir);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (!service->alive()) {
      return std::unexpected("the service ended at start: " + service->stderrText());
    }
    auto fd = connectTo(port, 0, std::chrono::seconds(1));
    if (fd) {
      ::close(*fd);
      return service;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected("the service did not listen within 10 s: " + service->stderrText());
}

Service::~Service() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

void Service::reap(bool block) {
  if (reaped_) return;
  rusage usage{};
  pid_t done = 0;
  do {
    done = ::wait4(pid_, &status_, block ? 0 : WNOHANG, &usage);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return;
  reaped_ = true;
  maxResidentKiB_ = usage.ru_maxrss;
}

bool Service::alive() {
  reap(false);
  return !reaped_;
}

std::optional<int> Service::exitStatus(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (reap(false); !reaped_ && Clock::now() < deadline; reap(false)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped_) return std::nullopt;
  return WIFSIGNALED(status_) ? 128 + WTERMSIG(status_) : WEXITSTATUS(status_);
}

std::string Service::stderrText() const {
  std::ifstream in(stderrPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Service::openFds() const {
  std::error_code ec;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return ec ? -1 : count;
}

namespace {

// A "Name:   N kB" line of /proc/PID/status, in KiB, or -1.
int64_t statusKiB(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::atoll(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

}  // namespace

int64_t Service::residentKiB() const { return statusKiB(pid_, "VmRSS"); }

int64_t Service::peakResidentKiB() const {
  return reaped_ ? maxResidentKiB_ : statusKiB(pid_, "VmHWM");
}

int64_t Service::virtualKiB() const { return statusKiB(pid_, "VmSize"); }

Checked<std::unique_ptr<Service>> startPolled(const TempDir& state, uint64_t fileLimit) {
  auto service = Service::start(fakeUpsc("ups-ok"), state.path(), fileLimit);
  if (!service) return std::unexpected(service.error());
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    auto families = scrape((*service)->port());
    if (families && sampleValue(*families, "battery_charge") == 100.0) return service;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected("no scrape showed the first poll within 10 s: " +
                         (*service)->stderrText());
}

int polls(const TempDir& state) {
  std::ifstream in(state.path() + "/runs");
  int runs = 0;
  in >> runs;
  return runs;
}

// ---- the client --------------------------------------------------------------------------

Checked<Connection> Connection::open(int port, std::chrono::milliseconds timeout) {
  auto fd = connectTo(port, 0, timeout);
  if (!fd) return std::unexpected(fd.error());
  return Connection(*fd);
}

Checked<Connection> Connection::openSmallBuffer(int port, int receiveBuffer) {
  auto fd = connectTo(port, receiveBuffer, std::chrono::seconds(10));
  if (!fd) return std::unexpected(fd.error());
  return Connection(*fd);
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), eof_(other.eof_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    eof_ = other.eof_;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Connection::reset() {
  if (fd_ < 0) return;
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Connection::fill(Clock::time_point deadline) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, remainingMs(deadline));
  if (ready <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

Checked<std::string> Connection::line(Clock::time_point deadline) {
  while (true) {
    size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string out = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return out;
    }
    if (buffer_.size() > 2 * 1024 * 1024) return std::unexpected("header line too long");
    if (!fill(deadline)) {
      return std::unexpected(eof_ ? "connection closed in the header" : "time-out in the header");
    }
  }
}

std::string Connection::readSome(size_t n, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (buffer_.size() < n && fill(deadline)) {
  }
  std::string out = buffer_.substr(0, std::min(n, buffer_.size()));
  buffer_.erase(0, out.size());
  return out;
}

bool Connection::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (buffer_.empty() && fill(deadline)) {
  }
  return buffer_.empty() && eof_;
}

Checked<Response> Connection::read(bool headRequest, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto statusLine = line(deadline);
  if (!statusLine) return std::unexpected(statusLine.error());
  Response response;
  std::string_view status = *statusLine;
  if (!status.starts_with("HTTP/1.1 ") && !status.starts_with("HTTP/1.0 ")) {
    return std::unexpected("bad status line \"" + *statusLine + "\"");
  }
  std::string_view code = status.substr(9, 3);
  if (code.size() != 3 || status.size() < 13 || status[12] != ' ' ||
      std::from_chars(code.data(), code.data() + 3, response.status).ec != std::errc() ||
      response.status < 100 || response.status > 599) {
    return std::unexpected("bad status line \"" + *statusLine + "\"");
  }
  response.reason = std::string(status.substr(13));
  while (true) {
    auto header = line(deadline);
    if (!header) return std::unexpected(header.error());
    if (header->empty()) break;
    size_t colon = header->find(':');
    if (colon == std::string::npos || colon == 0) {
      return std::unexpected("bad header line \"" + *header + "\"");
    }
    std::string value = header->substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    response.headers.emplace_back(header->substr(0, colon), value);
  }
  if (auto connection = response.header("Connection")) {
    response.closeAfter = equalsIgnoringCase(*connection, "close");
  }
  auto length = response.header("Content-Length");
  auto coding = response.header("Transfer-Encoding");
  if (headRequest || response.status == 204 || response.status == 304 || response.status < 200) {
    return response;
  }
  if (length) {
    size_t size = 0;
    if (std::from_chars(length->data(), length->data() + length->size(), size).ec != std::errc()) {
      return std::unexpected("bad Content-Length \"" + *length + "\"");
    }
    while (buffer_.size() < size) {
      if (!fill(deadline)) {
        return std::unexpected("body ended after " + std::to_string(buffer_.size()) + " of " +
                               std::to_string(size) + " bytes");
      }
    }
    response.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
  } else if (coding && equalsIgnoringCase(*coding, "chunked")) {
    while (true) {
      auto sizeLine = line(deadline);
      if (!sizeLine) return std::unexpected("chunk size: " + sizeLine.error());
      size_t size = 0;
      auto [ptr, ec] =
          std::from_chars(sizeLine->data(), sizeLine->data() + sizeLine->size(), size, 16);
      if (ec != std::errc()) return std::unexpected("bad chunk size \"" + *sizeLine + "\"");
      while (buffer_.size() < size + 2) {
        if (!fill(deadline)) return std::unexpected("chunk cut short");
      }
      if (buffer_.compare(size, 2, "\r\n") != 0) return std::unexpected("chunk not ended");
      response.body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) break;
    }
  } else {
    while (fill(deadline)) {
    }
    if (!eof_) return std::unexpected("time-out in a body framed by the end of the connection");
    response.body = std::move(buffer_);
    buffer_.clear();
    response.closeAfter = true;
  }
  return response;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::string request(std::string_view target, std::string_view extraHeaders,
                    std::string_view method) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  out.append(extraHeaders);
  out.append("\r\n");
  return out;
}

// ---- the exposition ------------------------------------------------------------------------

Checked<std::vector<Family>> parseExposition(std::string_view body) {
  std::vector<Family> families;
  if (!body.empty() && body.back() != '\n')
    return std::unexpected("body does not end in a line feed");
  size_t lineNumber = 0;
  while (!body.empty()) {
    size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end + 1);
    ++lineNumber;
    auto fail = [&](std::string why) -> Checked<std::vector<Family>> {
      return std::unexpected("line " + std::to_string(lineNumber) + " \"" + std::string(line) +
                             "\": " + why);
    };
    if (line.starts_with("# HELP ")) {
      std::string_view rest = line.substr(7);
      size_t space = rest.find(' ');
      if (space == std::string_view::npos) return fail("HELP without text");
      Family family;
      family.name = std::string(rest.substr(0, space));
      family.help = std::string(rest.substr(space + 1));
      if (!families.empty() && !families.back().samples.size())
        return fail("family without samples");
      if (!families.empty() && families.back().name >= family.name) {
        return fail("families out of order after " + families.back().name);
      }
      families.push_back(std::move(family));
    } else if (line.starts_with("# TYPE ")) {
      if (families.empty() || !families.back().type.empty() ||
          line.substr(7).find(families.back().name + " ") != 0) {
        return fail("TYPE without its HELP");
      }
      families.back().type = std::string(line.substr(7 + families.back().name.size() + 1));
    } else {
      if (families.empty() || families.back().type.empty()) return fail("sample before TYPE");
      if (!line.starts_with(families.back().name)) return fail("sample of another family");
      size_t space = line.rfind(' ');
      if (space == std::string_view::npos) return fail("sample without value");
      auto value = readNumber(line.substr(space + 1));
      if (!value) return fail(value.error());
      families.back().samples.emplace_back(std::string(line.substr(0, space)), *value);
    }
  }
  if (!families.empty() && families.back().samples.empty()) {
    return std::unexpected("last family without samples");
  }
  return families;
}

std::optional<double> sampleValue(const std::vector<Family>& families, std::string_view name) {
  for (const Family& family : families) {
    if (family.name != name) continue;
    for (const auto& [series, value] : family.samples) {
      if (series == name) return value;
    }
  }
  return std::nullopt;
}

Checked<std::string> gunzip(std::string_view body) {
  if (body.size() < 18) return std::unexpected("gzip stream too short");
  uint32_t size = 0;
  for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(body[body.size() - 4 + i]);
  std::string out(size, '\0');
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t actual = 0;
  libdeflate_result r =
      libdeflate_gzip_decompress(d, body.data(), body.size(), out.data(), out.size(), &actual);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS || actual != size) return std::unexpected("bad gzip stream");
  return out;
}

Checked<std::vector<Family>> scrape(int port) {
  auto connection = Connection::open(port);
  if (!connection) return std::unexpected(connection.error());
  if (!connection->send(request("/metrics"))) return std::unexpected("send failed");
  auto response = connection->read();
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return std::unexpected("status " + std::to_string(response->status) + ": " + response->body);
  }
  return parseExposition(response->body);
}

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

std::pair<int, int> reportedFds(int port) {
  auto families = scrape(port);
  if (!families) return {-1, -1};
  auto open = sampleValue(*families, "process_open_fds");
  auto max = sampleValue(*families, "process_max_fds");
  return {open ? static_cast<int>(*open) : -1, max ? static_cast<int>(*max) : -1};
}

int baselineFds(int port) {
  int lowest = -1;
  for (int i = 0; i < 3; ++i) {
    int open = reportedFds(port).first;
    if (open >= 0 && (lowest < 0 || open < lowest)) lowest = open;
  }
  return lowest;
}

int fdsSettledAt(int port, int before) {
  int after = -1;
  for (auto deadline = Clock::now() + std::chrono::seconds(15); Clock::now() < deadline;) {
    after = baselineFds(port);
    if (after >= 0 && after <= before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return after;
}

double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto index = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  return samples[std::min(samples.size() - 1, index == 0 ? 0 : index - 1)];
}

}  // namespace voltkeeper::load
