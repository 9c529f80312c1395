#pragma once
// What the load and fault tests share: the service binary started with a fake upsc on a free
// loopback port and stopped by pid, a blocking HTTP/1.1 client that checks every response it
// reads, and a reader of the text exposition format. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voltkeeper::load {

using Clock = std::chrono::steady_clock;
template <class T>
using Checked = std::expected<T, std::string>;

// A fresh directory under TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A sanitizer's allocator holds freed memory back and adds its own, by design: against an
// instrumented service the bounds on memory are not checked, everything else is.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
inline constexpr bool kChecksMemory = !kSanitized;

// The path of one of the fake upsc scripts.
std::string fakeUpsc(std::string_view name);

// Raises the soft limit on open files to the hard limit (at most cap) and returns it; the
// service started afterwards inherits it.
uint64_t raiseOpenFileLimit(uint64_t cap);

// A TCP port on which nothing listens right now: one of VOLTKEEPER_TEST_PORTS=LOW-HIGH, or
// kernel-assigned when that is unset (tests/ports.h).
int freePort();

// The service binary, running with -ups ups -port <free> -upsc upsc, its standard error in a
// file. The destructor kills it (SIGKILL, by pid) and reaps it.
class Service {
 public:
  // Starts it and waits until the port accepts connections (at most 10 s). A fileLimit other
  // than 0 becomes its soft and hard limit on open files, as a unit's LimitNOFILE= would set.
  static Checked<std::unique_ptr<Service>> start(const std::string& upsc, const std::string& ups,
                                                 uint64_t fileLimit = 0);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // Whether the process is still running (reaps it if it has ended).
  bool alive();
  // Waits at most timeout for the process to end and reaps it; returns its exit status (128
  // plus the number of the signal that ended it, as a shell reports it), or nothing while it
  // runs.
  std::optional<int> exitStatus(std::chrono::milliseconds timeout = {});
  // Its standard error so far.
  std::string stderrText() const;
  // Entries of /proc/PID/fd, or -1.
  int openFds() const;
  // VmRSS from /proc/PID/status in KiB, or -1.
  int64_t residentKiB() const;
  // VmHWM, the highest VmRSS so far, in KiB; once the process has been reaped, the peak over
  // its whole life as the kernel reported it then (ru_maxrss, which also covers its reaped
  // children, each far smaller than the service); -1 if unknown.
  int64_t peakResidentKiB() const;
  // VmSize, its address space, in KiB, or -1.
  int64_t virtualKiB() const;

 private:
  Service(pid_t pid, int port, std::string stderrPath);
  // Reaps the process if it has ended, or waits for it to end when block is set.
  void reap(bool block);
  pid_t pid_;
  int port_;
  std::string stderrPath_;
  std::unique_ptr<TempDir> dir_;
  bool reaped_ = false;
  int status_ = 0;
  int64_t maxResidentKiB_ = -1;
};

// The service with the fake upsc "ups-ok" under fileLimit, once a scrape shows its first poll,
// so that the child's pipes are gone when a test counts descriptors (at most 10 s).
Checked<std::unique_ptr<Service>> startPolled(const TempDir& state, uint64_t fileLimit);

// The runs of a fake upsc so far, as it counts them in its state directory.
int polls(const TempDir& state);

struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closeAfter = false;  // the response said Connection: close

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// A blocking client connection on 127.0.0.1. Every read waits at most the given time.
class Connection {
 public:
  static Checked<Connection> open(int port,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A connection with a receive buffer of the given size, set before connecting.
  static Checked<Connection> openSmallBuffer(int port, int receiveBuffer);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  int fd() const { return fd_; }
  bool send(std::string_view bytes);
  // Reads and checks one response: status line, headers, a body framed by Content-Length,
  // chunked coding or the end of the connection. headRequest: the body is absent whatever
  // Content-Length says.
  Checked<Response> read(bool headRequest = false,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads up to n bytes as they come, or fewer at the end of the connection.
  std::string readSome(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the peer has closed: the next read gives end of file within the time.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes with a reset instead of the orderly end.
  void reset();
  void close();

 private:
  explicit Connection(int fd) : fd_(fd) {}
  bool fill(Clock::time_point deadline);
  Checked<std::string> line(Clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// A GET (or other method) request for target with Host, optional extra header lines.
std::string request(std::string_view target, std::string_view extraHeaders = {},
                    std::string_view method = "GET");

// One family of a text exposition: HELP, TYPE and its sample lines.
struct Family {
  std::string name;
  std::string help;
  std::string type;
  std::vector<std::pair<std::string, double>> samples;  // series text, value
};

// Parses a whole text-format body: every family has HELP, TYPE and at least one sample whose
// name begins with the family's name, families are in ascending name order, every line ends
// in a line feed, every value reads as a number.
Checked<std::vector<Family>> parseExposition(std::string_view body);

// The value of the sample line "name value" of a family without labels.
std::optional<double> sampleValue(const std::vector<Family>& families, std::string_view name);

// Decompresses a gzip body.
Checked<std::string> gunzip(std::string_view body);

// Scrapes /metrics on a fresh connection and parses it.
Checked<std::vector<Family>> scrape(int port);

// The twelve UPS gauge names in their table order.
extern const std::vector<std::string> kUpsGauges;

// Sends until everything is sent, the connection fails or the time is up; returns the bytes
// sent. The service may close in the middle, which is what a bounded reader does.
uint64_t sendFor(int fd, std::string_view bytes, Clock::time_point deadline);

// process_open_fds and process_max_fds of one scrape on a fresh connection, -1 where missing.
std::pair<int, int> reportedFds(int port);

// The lowest process_open_fds of a few scrapes: a poll in flight briefly adds its pipes.
int baselineFds(int port);

// process_open_fds once it is back at the count before an attack or below it (at most 15 s:
// connections that waited in the backlog are still being served and closed), or the last count
// seen. Below: the count before may have caught a scrape's connection not yet closed.
int fdsSettledAt(int port, int before);

// Percentile (0 to 100) of the samples, which it sorts.
double percentile(std::vector<double>& samples, double p);

}  // namespace voltkeeper::load
