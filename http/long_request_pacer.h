#pragma once
// Paces the requests whose answers cost far more than a scrape: a target that is not in clean
// form comes back escaped in a redirect's Location and body, and one of a megabyte takes tens of
// milliseconds of a CPU. On one event loop such requests take at most a third of its time: one
// at a time, each after a pause twice as long as the last one took, so that a scrape queued
// behind them waits for one of them at most.
//
// One per event loop, used by that loop's thread alone.

#include <chrono>

namespace voltkeeper::http {

class LongRequestPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a long request may be handled at now; if so, no other may until handled() is
  // called, which must follow before the loop runs anything else.
  bool claim(Clock::time_point now) {
    if (now < next_) return false;
    next_ = Clock::time_point::max();
    return true;
  }
  // How long until a claim at now could succeed; Clock::duration::max() while one is claimed.
  Clock::duration delay(Clock::time_point now) const {
    if (next_ == Clock::time_point::max()) return Clock::duration::max();
    return now < next_ ? next_ - now : Clock::duration::zero();
  }
  // The claimed request was handled from start to end.
  void handled(Clock::time_point start, Clock::time_point end) { next_ = end + 2 * (end - start); }

 private:
  Clock::time_point next_{};
};

}  // namespace voltkeeper::http
