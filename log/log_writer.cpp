#include "log/log_writer.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "log/journal.h"

namespace voltkeeper::logdetail {

namespace {

// Buffers kept for reuse. Lines are short, so a few buffers serve every thread that logs at
// once; a buffer grown by an unusually long message is dropped instead of being kept.
constexpr std::size_t kPoolSize = 4;
constexpr std::size_t kMaxPooledCapacity = 64 * 1024;

// A fatal line is its fields plus a message of an error's length; four times a long one.
constexpr std::size_t kFatalBufferCapacity = 4096;

std::string errorText(int error) {
  char buffer[256];
  std::string text = ::strerror_r(error, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

LocalTime systemLocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  LocalTime local{};
  if (::localtime_r(&seconds, &local.fields) == nullptr) {
    ::gmtime_r(&seconds, &local.fields);
    return local;
  }
  local.utcOffsetSeconds = local.fields.tm_gmtoff;
  return local;
}

LogWriter::LogWriter(LogWriterOptions options)
    : options_(std::move(options)), start_(options_.monotonicClock()) {
  ::tzset();
  fatalBuffer_.reserve(kFatalBufferCapacity);
}

void LogWriter::write(Level level, std::string_view message, std::string_view source) {
  if (levelRank(level) > kMinimumRank) return;
  // The time is taken before the lock: lines from two threads may appear out of time order.
  const auto wall = options_.wallClock();
  const auto monotonic = options_.monotonicClock();

  std::string buffer = takeBuffer();
  {
    std::lock_guard lock(writeMutex_);
    formatAndWrite(buffer, level, message, source, wall, monotonic);
  }
  returnBuffer(std::move(buffer));
}

void LogWriter::writeAndExit(Level level, std::string_view message, std::string_view source,
                             int exitStatus) {
  const auto wall = options_.wallClock();
  const auto monotonic = options_.monotonicClock();
  writeMutex_.lock();
  if (levelRank(level) <= kMinimumRank) {
    try {
      formatAndWrite(fatalBuffer_, level, message, source, wall, monotonic);
    } catch (const std::bad_alloc&) {
      // Even a line that could not be formatted must not keep the process from ending.
    }
  }
  // The lock is never released: a line another thread is about to write must not follow the
  // last one, and nothing else may run before the process ends.
  ::_exit(exitStatus);
}

void LogWriter::formatAndWrite(std::string& buffer, Level level, std::string_view message,
                               std::string_view source, std::chrono::system_clock::time_point wall,
                               std::chrono::steady_clock::time_point monotonic) {
  const LocalTime local = options_.localTime(wall);
  const Record record{
      .level = level,
      .message = message,
      .source = source,
      .localTime = local.fields,
      .utcOffsetSeconds = local.utcOffsetSeconds,
      .elapsedSeconds =
          std::chrono::duration_cast<std::chrono::seconds>(monotonic - start_).count(),
  };
  if (options_.journal) buffer.append(journalPriority(level));
  if (isTerminal()) {
    appendColoured(buffer, record);
  } else {
    appendPlain(buffer, record);
  }
  writeLine(buffer);
}

void LogWriter::writeLine(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = options_.write(options_.fd, line.data(), line.size());
    if (n >= 0) {
      // A short write (a disk filling up mid-line) goes on with the rest rather than losing it.
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    // With SIGPIPE at its default action a closed pipe has already ended the process; if the
    // signal is ignored, nothing more can reach the reader, so nothing more is tried.
    if (error == EPIPE) return;
    const std::string fallback =
        std::string(options_.journal ? journalPriority(Level::warning) : "") +
        "Failed to write to log, " + errorText(error) + "\n";
    (void)options_.write(options_.fd, fallback.data(), fallback.size());
    return;
  }
}

bool LogWriter::isTerminal() {
  std::call_once(terminalOnce_, [this] {
    termios attributes;
    terminal_ = ::tcgetattr(options_.fd, &attributes) == 0;
  });
  return terminal_;
}

std::string LogWriter::takeBuffer() {
  std::lock_guard lock(poolMutex_);
  if (pool_.empty()) return {};
  std::string buffer = std::move(pool_.back());
  pool_.pop_back();
  return buffer;
}

void LogWriter::returnBuffer(std::string buffer) {
  if (buffer.capacity() > kMaxPooledCapacity) return;
  buffer.clear();
  std::lock_guard lock(poolMutex_);
  if (pool_.size() < kPoolSize) pool_.push_back(std::move(buffer));
}

}  // namespace voltkeeper::logdetail
