#include "http/connection_roster.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace voltkeeper::http {

ConnectionRoster::ConnectionRoster(std::size_t memoryLimit, Hooks hooks)
    : memoryLimit_(memoryLimit), hooks_(std::move(hooks)) {}

ConnectionRoster::Entry::Entry(ConnectionRoster& roster, Handle handle)
    : roster_(roster), handle_(handle) {
  std::lock_guard lock(roster.mutex_);
  order_ = roster.admitted_++;
  prev_ = roster.tail_;
  if (roster.tail_ != nullptr) {
    roster.tail_->next_ = this;
  } else {
    roster.head_ = this;
  }
  roster.tail_ = this;
}

ConnectionRoster::Entry::~Entry() {
  std::lock_guard lock(roster_.mutex_);
  (prev_ != nullptr ? prev_->next_ : roster_.head_) = next_;
  (next_ != nullptr ? next_->prev_ : roster_.tail_) = prev_;
  roster_.total_.fetch_sub(held_.exchange(0));
  if (shed_.load()) roster_.pending_.fetch_sub(1);
}

void ConnectionRoster::Entry::responseWritten(Clock::time_point now) {
  lastResponse_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
      std::memory_order_relaxed);
  answering_.store(false, std::memory_order_relaxed);
  served_.store(true, std::memory_order_relaxed);
}

// Every change of held_ is matched by one of the total, so that the total stays the sum of the
// entries' bytes whatever interleaves; a shed takes an entry's bytes out with one exchange.
bool ConnectionRoster::Entry::hold(std::size_t bytes) {
  std::size_t old = held_.load();
  if (bytes <= old) {
    // A failed exchange means a shed took the bytes out meanwhile.
    if (bytes < old && held_.compare_exchange_strong(old, bytes)) {
      roster_.total_.fetch_sub(old - bytes);
    }
    return !shed_.load();
  }
  if (shed_.load()) return false;
  const std::size_t growth = bytes - old;
  if (roster_.total_.fetch_add(growth) + growth <= roster_.memoryLimit_) {
    if (held_.compare_exchange_strong(old, bytes)) return true;
    roster_.total_.fetch_sub(growth);
    return false;
  }
  roster_.total_.fetch_sub(growth);
  std::lock_guard lock(roster_.mutex_);
  return roster_.growLocked(*this, bytes);
}

bool ConnectionRoster::growLocked(Entry& entry, std::size_t bytes) {
  if (entry.shed_.load()) return false;
  // Sheds hold the lock, so nothing but the entry's own thread, which is here, changes its bytes.
  const std::size_t old = entry.held_.load();
  const std::size_t growth = bytes - old;
  while (total_.load() + growth > memoryLimit_) {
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
    if (largest == &entry) return false;
    shedLocked(*largest);
  }
  total_.fetch_add(growth);
  entry.held_.store(bytes);
  return true;
}

void ConnectionRoster::shedLocked(Entry& victim) {
  victim.shed_.store(true);
  pending_.fetch_add(1);
  total_.fetch_sub(victim.held_.exchange(0));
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
