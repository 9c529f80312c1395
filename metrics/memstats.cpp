#include "metrics/memstats.h"

#include <malloc.h>

#include <atomic>
#include <limits>

#include "metrics/alloc_counters.h"

namespace voltkeeper::metrics {

// C++ has no collector and no stack or span allocator of its own, so the figures for those stay
// 0. The heap figures come from the C library allocator, which serves operator new as well:
// in use are its allocated ordinary chunks plus its directly mapped blocks, obtained from the
// system its arenas plus those blocks, idle the free bytes inside the arenas. It keeps no count
// of bytes handed back to the system, so that figure is 0 too.
namespace {

// The C library sets its allocator up lazily, and its first mallinfo2 or malloc_trim marks it
// ready before the setup is done: a second thread calling in at that moment walks an empty
// arena. Where another allocator replaces it (a sanitizer's), nothing else does that first
// call, so the first one runs alone here and every later call finds the allocator whole.
void primeAllocator() {
  [[maybe_unused]] static const bool primed = (static_cast<void>(::mallinfo2()), true);
}

// When the last release ran, in steady-clock ticks; kNever before the first.
constexpr std::chrono::steady_clock::rep kNever =
    std::numeric_limits<std::chrono::steady_clock::rep>::min();
std::atomic<std::chrono::steady_clock::rep> lastRelease{kNever};

}  // namespace

bool releaseFreeMemory(std::chrono::steady_clock::time_point now) {
  const auto at = now.time_since_epoch().count();
  auto last = lastRelease.load(std::memory_order_relaxed);
  constexpr auto interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kReleaseInterval).count();
  if (last != kNever && at - last < interval) return false;
  // Of the callers that find the interval over, one wins the exchange and runs; the others
  // fall inside the interval it opens.
  if (!lastRelease.compare_exchange_strong(last, at, std::memory_order_relaxed)) return false;
  primeAllocator();
  ::malloc_trim(0);
  return true;
}

void releaseFreeMemory() { (void)releaseFreeMemory(std::chrono::steady_clock::now()); }

MemStats readMemStats() {
  primeAllocator();
  struct mallinfo2 info = ::mallinfo2();
  AllocCounts counts = allocCounts();

  MemStats stats;
  uint64_t inUse = info.uordblks + info.hblkhd;
  uint64_t obtained = info.arena + info.hblkhd;
  stats.alloc = inUse;
  stats.totalAlloc = counts.bytes;
  stats.sys = obtained;
  stats.mallocs = counts.allocations;
  stats.frees = counts.frees;
  stats.heapAlloc = inUse;
  stats.heapSys = obtained;
  stats.heapIdle = info.fordblks;
  stats.heapInuse = inUse;
  stats.heapObjects = counts.allocations >= counts.frees ? counts.allocations - counts.frees : 0;
  return stats;
}

}  // namespace voltkeeper::metrics
