#pragma once
// One snapshot of the process's memory statistics, shared by the runtime collector and the
// /debug/vars document. Sizes come from the C library allocator; allocation counts from the
// service's replacement of the global operator new and delete. Figures the process does not
// keep are 0. Safe to call from any thread.

#include <array>
#include <chrono>
#include <cstdint>

namespace voltkeeper::metrics {

struct SizeClassStats {
  uint32_t size = 0;
  uint64_t mallocs = 0;
  uint64_t frees = 0;
};

struct MemStats {
  uint64_t alloc = 0;
  uint64_t totalAlloc = 0;
  uint64_t sys = 0;
  uint64_t lookups = 0;
  uint64_t mallocs = 0;
  uint64_t frees = 0;
  uint64_t heapAlloc = 0;
  uint64_t heapSys = 0;
  uint64_t heapIdle = 0;
  uint64_t heapInuse = 0;
  uint64_t heapReleased = 0;
  uint64_t heapObjects = 0;
  uint64_t stackInuse = 0;
  uint64_t stackSys = 0;
  uint64_t mspanInuse = 0;
  uint64_t mspanSys = 0;
  uint64_t mcacheInuse = 0;
  uint64_t mcacheSys = 0;
  uint64_t buckHashSys = 0;
  uint64_t gcSys = 0;
  uint64_t otherSys = 0;
  uint64_t nextGc = 0;
  uint64_t lastGc = 0;  // nanoseconds since the Unix epoch
  uint64_t pauseTotalNs = 0;
  std::array<uint64_t, 256> pauseNs{};
  std::array<uint64_t, 256> pauseEnd{};
  uint32_t numGc = 0;
  uint32_t numForcedGc = 0;
  double gcCpuFraction = 0;
  bool enableGc = false;
  bool debugGc = false;
  std::array<SizeClassStats, 61> bySize{};
};

MemStats readMemStats();

// The least time between two runs of releaseFreeMemory.
inline constexpr std::chrono::milliseconds kReleaseInterval{250};

// Hands the free memory at the top of the allocator's heaps back to the system, so that a burst
// of large requests does not leave the process at its peak size. Costs a walk of the free lists
// under the allocator's locks, so it runs at most once per kReleaseInterval in the whole
// process: a call within that time of the last one that ran does nothing, and the memory it
// would have handed back goes with the next one.
void releaseFreeMemory();
// The same at the given time on the steady clock; returns whether it ran. For tests.
bool releaseFreeMemory(std::chrono::steady_clock::time_point now);

}  // namespace voltkeeper::metrics
