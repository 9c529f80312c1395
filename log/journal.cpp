/*
 * Decides whether descriptor 2 is the stream that JOURNAL_STREAM names, and maps log levels to
 * syslog prefixes. stderrIsJournal gathers the variable and the fstat result; matchesJournalStream
 * only compares what it is given.
 */
#include "log/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace voltkeeper::logdetail {

namespace {

// One whole unsigned decimal number, or nothing.
bool parseWhole(std::string_view text, std::uintmax_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first non-digit, so "12x" fails the end check; a number too large for
  // the type fails on ec.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool matchesJournalStream(std::string_view variable, dev_t device, ino_t inode) {
  const std::size_t colon = variable.find(':');
  if (colon == std::string_view::npos) return false;
  std::uintmax_t dev = 0;
  std::uintmax_t ino = 0;
  return parseWhole(variable.substr(0, colon), dev) &&
         parseWhole(variable.substr(colon + 1), ino) &&
         dev == static_cast<std::uintmax_t>(device) && ino == static_cast<std::uintmax_t>(inode);
}

bool stderrIsJournal() {
  // Initialised once, even with concurrent first callers; later changes to the variable or to
  // descriptor 2 go unnoticed.
  static const bool journal = [] {
    const char* variable = std::getenv("JOURNAL_STREAM");
    struct stat status {};
    return variable != nullptr && ::fstat(2, &status) == 0 &&
           matchesJournalStream(variable, status.st_dev, status.st_ino);
  }();
  return journal;
}

std::string_view journalPriority(Level level) {
  switch (level) {
    case Level::panic:
      return "<2>";
    case Level::fatal:
    case Level::error:
      return "<3>";
    case Level::warning:
      return "<4>";
    case Level::info:
      return "<6>";
    case Level::debug:
    case Level::trace:
      return "<7>";
  }
  // Reached only by a value outside the enumerators, which is treated as info.
  return "<6>";
}

}  // namespace voltkeeper::logdetail
