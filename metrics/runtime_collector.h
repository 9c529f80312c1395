#pragma once
// The collector of the C++ runtime's own metrics: live tasks, operating-system threads, the
// (always empty) garbage-collection pause summary, the build's compiler and standard library,
// and 24 memory statistics from one snapshot per collection. Immutable after construction;
// any thread may describe and collect, also concurrently.

#include <string_view>
#include <vector>

#include "metrics/collector.h"
#include "metrics/memstats.h"
#include "metrics/proc_readers.h"

namespace voltkeeper::metrics {

// The compiler and standard library the service was built with, e.g.
// "g++ 12.2.0 libstdc++ 20230210".
std::string_view runtimeVersion();

// The pause summary of a snapshot: count numGc, sum pauseTotalNs in seconds, and the quantiles
// 0, 0.25, 0.5, 0.75 and 1 of the most recent min(numGc, 256) pauses of the ring pauseNs
// (all 0 when there are none).
Summary gcPauseSummary(const MemStats& stats);

class RuntimeCollector final : public Collector {
 public:
  // procRoot is where the thread count of the own process is read.
  explicit RuntimeCollector(std::string_view procRoot = kProcRoot);

  void describe(std::vector<const Desc*>& out) const override;
  void collect(std::vector<Collected>& out) const override;

 private:
  struct MemoryEntry {
    Desc desc;
    MetricType type;  // kCounter or kGauge
    double (*value)(const MemStats&);
  };

  ProcFiles self_;
  Desc tasks_;
  Desc threads_;
  Desc gcDuration_;
  Desc info_;
  std::vector<MemoryEntry> memory_;
};

}  // namespace voltkeeper::metrics
