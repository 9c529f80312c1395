#include "log/logger.h"

#include <unistd.h>

#include <charconv>
#include <utility>

#include "log/journal.h"
#include "log/layout.h"
#include "log/log_writer.h"

namespace voltkeeper {

namespace {

// Never destroyed: another thread may still log while the main thread runs exit handlers.
logdetail::LogWriter& processLogger() {
  static logdetail::LogWriter* const logger = [] {
    logdetail::LogWriterOptions options;
    options.journal = logdetail::stderrIsJournal();
    return new logdetail::LogWriter(std::move(options));
  }();
  return *logger;
}

template <class Number>
void appendNumber(std::string& out, Number number) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, end);
}

}  // namespace

void initProcessLogger() { (void)processLogger(); }

namespace logdetail {

void appendOperand(std::string& out, std::string_view text) { out.append(text); }
void appendOperand(std::string& out, long long number) { appendNumber(out, number); }
void appendOperand(std::string& out, unsigned long long number) { appendNumber(out, number); }
void appendOperand(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void writeInfo(std::string_view message, const std::source_location& where) {
  processLogger().write(Level::info, message, sourceField(where));
}

void writeFatal(std::string_view message, const std::source_location& where) {
  // No allocation on this path: it may be reporting that memory ran out.
  char source[kSourceFieldSize];
  processLogger().writeAndExit(Level::fatal, message, sourceField(where, source), 1);
}

}  // namespace logdetail

}  // namespace voltkeeper
