#pragma once
// The collector of the service's own process metrics: CPU time, open and maximum file
// descriptors, virtual and resident memory and start time, read from /proc on every
// collection. Immutable after construction; any thread may describe and collect, also
// concurrently.

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/collector.h"
#include "metrics/proc_readers.h"

namespace voltkeeper::metrics {

class ProcessCollector final : public Collector {
 public:
  // Collects for the process pid. A non-empty ns and "_" go in front of every family name.
  // Decides here, once, whether the collector is active: procRoot must be a directory and its
  // stat file must read. An inert collector describes its six families and collects nothing.
  ProcessCollector(int64_t pid, std::string_view ns, std::string_view procRoot = kProcRoot);

  bool active() const { return active_; }

  void describe(std::vector<const Desc*>& out) const override;
  // Every failure leaves out the families that depend on it, for this call only.
  void collect(std::vector<Collected>& out) const override;

 private:
  ProcFiles files_;
  long pageSize_;
  Desc cpuSeconds_;
  Desc openFds_;
  Desc maxFds_;
  Desc virtualMemory_;
  Desc residentMemory_;
  Desc startTime_;
  bool active_;
};

}  // namespace voltkeeper::metrics
