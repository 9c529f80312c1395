#pragma once
// Writes log records to one file descriptor: takes the record's time, formats it in the plain or
// the coloured layout under the write lock and hands the line to the descriptor in one write
// call. The process logger is one of these on standard error; tests build their own with other
// descriptors, clocks, zones and write functions. Any thread may call write().

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/layout.h"

namespace voltkeeper::logdetail {

struct LocalTime {
  std::tm fields;
  long utcOffsetSeconds;
};

// The time in the process's local zone (localtime_r and its tm_gmtoff).
LocalTime systemLocalTime(std::chrono::system_clock::time_point when);

struct LogWriterOptions {
  int fd = 2;
  std::function<std::chrono::system_clock::time_point()> wallClock = [] {
    return std::chrono::system_clock::now();
  };
  std::function<std::chrono::steady_clock::time_point()> monotonicClock = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<LocalTime(std::chrono::system_clock::time_point)> localTime = systemLocalTime;
  std::function<ssize_t(int, const void*, std::size_t)> write = ::write;
  // The descriptor is the journal's stream: each line, the write-failure line too, starts with
  // its syslog priority (log/journal.h).
  bool journal = false;
};

class LogWriter {
 public:
  // Takes the start instant, the origin of the coloured layout's elapsed seconds.
  explicit LogWriter(LogWriterOptions options = {});

  // Writes one record unless its level ranks below the minimum. A write that fails for a reason
  // other than a closed pipe is followed by one attempt to write "Failed to write to log, %v\n"
  // (at warning priority in the journal); either way the call returns normally.
  void write(Level level, std::string_view message, std::string_view source);

  // Writes the record as write() does, then ends the process with the exit status while still
  // holding the write lock, so no other thread's line can follow it. The line is formatted in a
  // buffer set aside at construction, so a record saying that memory ran out is written without
  // allocating; one too long for that buffer that cannot grow it goes unwritten, and the
  // process ends all the same.
  [[noreturn]] void writeAndExit(Level level, std::string_view message, std::string_view source,
                                 int exitStatus);

 private:
  std::string takeBuffer();
  void returnBuffer(std::string buffer);
  void formatAndWrite(std::string& buffer, Level level, std::string_view message,
                      std::string_view source, std::chrono::system_clock::time_point wall,
                      std::chrono::steady_clock::time_point monotonic);
  void writeLine(std::string_view line);
  bool isTerminal();

  const LogWriterOptions options_;
  const std::chrono::steady_clock::time_point start_;

  std::once_flag terminalOnce_;
  bool terminal_ = false;

  std::mutex writeMutex_;  // held from formatting a record to the end of its write
  std::string fatalBuffer_;  // the last record's, under writeMutex_

  std::mutex poolMutex_;
  std::vector<std::string> pool_;
};

}  // namespace voltkeeper::logdetail
