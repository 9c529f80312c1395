#pragma once
// Readers of the Linux /proc files behind the process metrics. Parsing is separate from reading
// so that the parsers work on plain strings; the readers take the root of the /proc tree so
// that tests can point them at a fixture tree.

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/result.h"

namespace voltkeeper::metrics {

inline constexpr std::string_view kProcRoot = "/proc";

// The longest line, without its line end, that the line-oriented files may hold. Longer lines
// fail the read rather than being truncated or split, which could shift fields.
inline constexpr size_t kMaxProcLine = 65535;

// Fields 3 to 24 of /proc/PID/stat, typed as read; the command name from between the first "("
// and the last ")".
struct PidStat {
  std::string command;
  std::string state;
  int64_t parentPid = 0;
  int64_t processGroup = 0;
  int64_t session = 0;
  int64_t terminal = 0;
  int64_t terminalProcessGroup = 0;
  uint64_t flags = 0;
  uint64_t minorFaults = 0;
  uint64_t childMinorFaults = 0;
  uint64_t majorFaults = 0;
  uint64_t childMajorFaults = 0;
  uint64_t userTime = 0;    // clock ticks
  uint64_t systemTime = 0;  // clock ticks
  uint64_t childUserTime = 0;
  uint64_t childSystemTime = 0;
  int64_t priority = 0;
  int64_t nice = 0;
  int64_t threads = 0;
  int64_t skipped = 0;
  uint64_t startTime = 0;     // clock ticks after boot
  int64_t virtualMemory = 0;  // bytes
  int64_t residentSet = 0;    // pages
};

// What the service needs of /proc/stat once the whole file has passed its checks.
struct SystemStat {
  uint64_t bootTime = 0;  // seconds since the Unix epoch; 0 when the file has no "btime" line
};

// What the service needs of /proc/PID/limits.
struct Limits {
  int64_t maxOpenFiles = 0;  // soft limit; -1 for "unlimited"
};

// Each returns the parsed record, or an error naming the offending line or field.
[[nodiscard]] Result<PidStat> parsePidStat(std::string_view text);
[[nodiscard]] Result<SystemStat> parseSystemStat(std::string_view text);
[[nodiscard]] Result<Limits> parseLimits(std::string_view text);

// Reads the whole file at path into buffer, which is reused from call to call and only grows.
// Returns a view of the bytes read into buffer, valid until buffer next changes.
[[nodiscard]] Result<std::string_view> readWholeFile(const std::string& path, std::string& buffer);

// The files of one process under one /proc root. The paths are built once, at construction;
// every call reads afresh. Reads go through a per-thread buffer, so any thread may call, also
// concurrently.
class ProcFiles {
 public:
  ProcFiles(std::string_view root, int64_t pid);

  // Whether the root is a directory.
  bool rootIsDirectory() const;

  // ROOT/stat.
  [[nodiscard]] Result<SystemStat> readSystemStat() const;
  // ROOT/PID/stat.
  // Within one gathering (gathering_scope.h) the reading of this path is shared by every caller
  // on the thread.
  [[nodiscard]] Result<PidStat> readPidStat() const;
  // ROOT/PID/limits.
  [[nodiscard]] Result<Limits> readLimits() const;
  // The number of entries of ROOT/PID/fd, "." and ".." left out. Listing /proc/PID/fd of the
  // calling process includes the descriptor opened for the listing.
  [[nodiscard]] Result<uint64_t> countOpenFds() const;

 private:
  std::string root_;
  std::string processDir_;
  std::string systemStatPath_;
  std::string pidStatPath_;
  std::string limitsPath_;
  std::string fdDir_;
};

}  // namespace voltkeeper::metrics
