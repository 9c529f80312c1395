#pragma once
// The accept loop's retry delay after a temporary failure, and the one standard-error line that
// reports each such failure.

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace voltkeeper::http {

// 5 ms after the first failure in a row, doubling on each further one up to 1 s; a successful
// accept starts over. Used by the accept loop only.
class AcceptBackoff {
 public:
  std::chrono::milliseconds next();
  void reset() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

// A delay as a number and a unit: "5ms", "640ms", "1s", "1.5s".
std::string formatDelay(std::chrono::milliseconds delay);

// "YYYY/MM/DD HH:MM:SS http: Accept error: <error>; retrying in <delay>\n", local time.
std::string acceptErrorLine(std::time_t now, std::string_view error,
                            std::chrono::milliseconds delay);

// Writes the line to standard error in one write(2), after the warning priority "<4>" when
// standard error is the journal.
void logAcceptError(std::string_view error, std::chrono::milliseconds delay);

}  // namespace voltkeeper::http
