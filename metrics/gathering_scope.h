#pragma once
// The gathering that runs on the calling thread. The collectors of one gathering may share a
// reading that more than one of them needs (the process and the runtime collector both read the
// own /proc/PID/stat); nothing so shared outlives the gathering that read it, so every scrape
// still reads afresh.

#include <cstdint>

namespace voltkeeper::metrics {

// A number that tells this thread's gatherings apart, or 0 outside any gathering.
uint64_t currentGathering();

// Marks one gathering on the calling thread for its lifetime; a nested one is a gathering of
// its own, and the outer one resumes after it.
class GatheringScope {
 public:
  GatheringScope();
  ~GatheringScope();
  GatheringScope(const GatheringScope&) = delete;
  GatheringScope& operator=(const GatheringScope&) = delete;

 private:
  uint64_t outer_;
};

}  // namespace voltkeeper::metrics
