#include "metrics/memstats.h"

#include <malloc.h>

#include "metrics/alloc_counters.h"

namespace voltkeeper::metrics {

// C++ has no collector and no stack or span allocator of its own, so the figures for those stay
// 0. The heap figures come from the C library allocator, which serves operator new as well:
// in use are its allocated ordinary chunks plus its directly mapped blocks, obtained from the
// system its arenas plus those blocks, idle the free bytes inside the arenas. It keeps no count
// of bytes handed back to the system, so that figure is 0 too.
MemStats readMemStats() {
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
