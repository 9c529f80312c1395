#include "http/connection_roster.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace voltkeeper::http {

ConnectionRoster::ConnectionRoster(std::size_t memoryLimit, Hooks hooks, std::size_t promptGrowth)
    : memoryLimit_(memoryLimit), hooks_(std::move(hooks)), promptGrowth_(promptGrowth) {}

ConnectionRoster::Entry::Entry(ConnectionRoster& roster, Handle handle, std::uint64_t order)
    : roster_(roster), handle_(handle), order_(order) {
  std::lock_guard lock(roster.mutex_);
  // Nearly always the last: only connections accepted moments apart arrive out of order.
  Entry* before = roster.tail_;
  while (before != nullptr && before->order_ > order) before = before->prev_;
  prev_ = before;
  next_ = before != nullptr ? before->next_ : roster.head_;
  (prev_ != nullptr ? prev_->next_ : roster.head_) = this;
  (next_ != nullptr ? next_->prev_ : roster.tail_) = this;
}

ConnectionRoster::Entry::~Entry() {
  std::lock_guard lock(roster_.mutex_);
  (prev_ != nullptr ? prev_->next_ : roster_.head_) = next_;
  (next_ != nullptr ? next_->prev_ : roster_.tail_) = prev_;
  roster_.total_.fetch_sub(held_.load());
  if (shed_.load()) {
    roster_.going_ -= going_;
    roster_.pending_.fetch_sub(1);
  }
}

void ConnectionRoster::Entry::responseWritten(Clock::time_point now) {
  lastResponse_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
      std::memory_order_relaxed);
  answering_.store(false, std::memory_order_relaxed);
  served_.store(true, std::memory_order_relaxed);
}

// Only the connection's own thread changes held_, and every change is matched by one of the
// total, so the total is the sum of the entries' bytes whatever interleaves. Growth within the
// limit takes no lock.
ConnectionRoster::Hold ConnectionRoster::Entry::hold(std::size_t bytes) {
  const std::size_t old = held_.load();
  if (bytes == old) return shed_.load() ? Hold::kRefused : Hold::kHeld;
  if (bytes < old) {
    held_.store(bytes);
    roster_.total_.fetch_sub(old - bytes);
    if (!shed_.load()) return Hold::kHeld;
    // What a connection going gives back when it has gone is no more than it holds now.
    std::lock_guard lock(roster_.mutex_);
    if (going_ > bytes) {
      roster_.going_ -= going_ - bytes;
      going_ = bytes;
    }
    return Hold::kRefused;
  }
  if (shed_.load()) return Hold::kRefused;
  // The total changes by compare-and-swap, never past the limit and back: what it reads is what
  // the connections hold, and a growth judged against it cannot race another past the limit.
  const std::size_t growth = bytes - old;
  std::size_t total = roster_.total_.load();
  while (total + growth <= roster_.memoryLimit_) {
    if (roster_.total_.compare_exchange_weak(total, total + growth)) {
      held_.store(bytes);
      return Hold::kHeld;
    }
  }
  std::lock_guard lock(roster_.mutex_);
  return roster_.growLocked(*this, bytes);
}

ConnectionRoster::Hold ConnectionRoster::growLocked(Entry& entry, std::size_t bytes) {
  if (entry.shed_.load()) return Hold::kRefused;
  const std::size_t old = entry.held_.load();
  const std::size_t growth = bytes - old;
  for (;;) {
    std::size_t total = total_.load();
    if (total + growth <= memoryLimit_) {
      if (!total_.compare_exchange_weak(total, total + growth)) continue;
      entry.held_.store(bytes);
      return Hold::kHeld;
    }
    // Connections already going free enough once they have gone. Small growth need not wait
    // for them: it is what a scraper asks for, and a scraper must not wait behind clients that
    // fill the budget. What all of it passes the limit by meanwhile stays within a quarter of
    // the limit; past that it waits too.
    if (total + growth - std::min(going_, total) <= memoryLimit_) {
      if (growth > promptGrowth_ || total + growth > memoryLimit_ + memoryLimit_ / 4) {
        return Hold::kWait;
      }
      if (!total_.compare_exchange_weak(total, total + growth)) continue;
      entry.held_.store(bytes);
      return Hold::kHeld;
    }
    // Judged by what each holds now: the one asking counts with its bytes before the growth.
    Entry* largest = &entry;
    std::size_t most = old;
    for (Entry* e = head_; e != nullptr; e = e->next_) {
      if (e == &entry || e->shed_.load()) continue;
      if (const std::size_t held = e->held_.load(); held > most) {
        largest = e;
        most = held;
      }
    }
    if (largest == &entry) return Hold::kRefused;
    shedLocked(*largest);
  }
}

void ConnectionRoster::shedLocked(Entry& victim) {
  victim.shed_.store(true);
  victim.going_ = victim.held_.load();
  going_ += victim.going_;
  pending_.fetch_add(1);
  hooks_.shed(victim.handle_);
}

bool ConnectionRoster::shedForNewcomer() {
  std::lock_guard lock(mutex_);
  for (Entry* e = head_; e != nullptr; e = e->next_) {
    if (!e->shed_.load() && !e->served_.load(std::memory_order_relaxed)) {
      shedLocked(*e);
      return true;
    }
  }
  // Every connection has been answered at least once: the longest idle since then goes.
  std::vector<std::tuple<std::int64_t, std::uint64_t, Entry*>> served;
  for (Entry* e = head_; e != nullptr; e = e->next_) {
    if (!e->shed_.load()) {
      served.emplace_back(e->lastResponse_.load(std::memory_order_relaxed), e->order_, e);
    }
  }
  if (served.empty()) return false;
  std::sort(served.begin(), served.end());
  for (const auto& [last, order, e] : served) {
    // Bytes waiting, or a request in hand, are progress since the last response.
    if (e->answering_.load(std::memory_order_relaxed) || hooks_.waiting(e->handle_)) continue;
    shedLocked(*e);
    return true;
  }
  shedLocked(*std::get<2>(served.front()));
  return true;
}

}  // namespace voltkeeper::http
