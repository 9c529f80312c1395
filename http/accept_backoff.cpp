#include "http/accept_backoff.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "log/journal.h"

namespace voltkeeper::http {

std::chrono::milliseconds AcceptBackoff::next() {
  using std::chrono::milliseconds;
  delay_ = delay_.count() == 0 ? milliseconds(5) : std::min(delay_ * 2, milliseconds(1000));
  return delay_;
}

std::string formatDelay(std::chrono::milliseconds delay) {
  long long ms = delay.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (long long fraction = ms % 1000; fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    out.append(".").append(digits);
  }
  return out + "s";
}

std::string acceptErrorLine(std::time_t now, std::string_view error,
                            std::chrono::milliseconds delay) {
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[96];
  int length =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp, static_cast<std::size_t>(std::max(length, 0)));
  line.append("http: Accept error: ").append(error).append("; retrying in ");
  line.append(formatDelay(delay)).append("\n");
  return line;
}

void logAcceptError(std::string_view error, std::chrono::milliseconds delay) {
  std::string line = acceptErrorLine(std::time(nullptr), error, delay);
  // In the journal it is a warning: the service goes on.
  if (logdetail::stderrIsJournal())
    line.insert(0, logdetail::journalPriority(logdetail::Level::warning));
  // A failed or short write has nowhere to be reported.
  (void)!::write(2, line.data(), line.size());
}

}  // namespace voltkeeper::http
