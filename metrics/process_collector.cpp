#include "metrics/process_collector.h"

#include <unistd.h>

namespace voltkeeper::metrics {

namespace {

// The kernel reports process times in units of USER_HZ, which is 100 on every Linux ABI
// whatever the real tick rate.
constexpr double kTicksPerSecond = 100.0;

std::string prefixed(std::string_view ns, std::string_view name) {
  std::string out;
  if (!ns.empty()) {
    out.append(ns);
    out.push_back('_');
  }
  out.append(name);
  return out;
}

Metric counter(double value) {
  Metric metric;
  metric.counter = CounterValue{value};
  return metric;
}

Metric gauge(double value) {
  Metric metric;
  metric.gauge = GaugeValue{value};
  return metric;
}

}  // namespace

ProcessCollector::ProcessCollector(int64_t pid, std::string_view ns, std::string_view procRoot)
    : files_(procRoot, pid),
      pageSize_(::sysconf(_SC_PAGESIZE)),
      cpuSeconds_(prefixed(ns, "process_cpu_seconds_total"),
                  "Total user and system CPU time spent in seconds."),
      openFds_(prefixed(ns, "process_open_fds"), "Number of open file descriptors."),
      maxFds_(prefixed(ns, "process_max_fds"), "Maximum number of open file descriptors."),
      virtualMemory_(prefixed(ns, "process_virtual_memory_bytes"), "Virtual memory size in bytes."),
      residentMemory_(prefixed(ns, "process_resident_memory_bytes"),
                      "Resident memory size in bytes."),
      startTime_(prefixed(ns, "process_start_time_seconds"),
                 "Start time of the process since unix epoch in seconds."),
      active_(files_.rootIsDirectory() && files_.readSystemStat().has_value()) {}

void ProcessCollector::describe(std::vector<const Desc*>& out) const {
  out.insert(out.end(),
             {&cpuSeconds_, &openFds_, &maxFds_, &virtualMemory_, &residentMemory_, &startTime_});
}

void ProcessCollector::collect(std::vector<Collected>& out) const {
  if (!active_) return;
  // A collection produces nothing unless the root is still a directory and ROOT/PID exists. That
  // needs no status query of its own: every read below lies under ROOT/PID (the system
  // statistics file is read only after the process status file has been), so when either
  // condition fails they all fail, and nothing is produced.

  if (auto stat = files_.readPidStat()) {
    uint64_t ticks = stat->userTime + stat->systemTime;
    out.emplace_back(&cpuSeconds_, counter(static_cast<double>(ticks) / kTicksPerSecond));
    out.emplace_back(&virtualMemory_, gauge(static_cast<double>(stat->virtualMemory)));
    out.emplace_back(&residentMemory_, gauge(static_cast<double>(stat->residentSet) *
                                             static_cast<double>(pageSize_)));
    // The boot time is read afresh each time: it moves when the system clock is stepped.
    if (auto system = files_.readSystemStat()) {
      out.emplace_back(&startTime_, gauge(static_cast<double>(system->bootTime) +
                                          static_cast<double>(stat->startTime) / kTicksPerSecond));
    }
  }
  if (auto fds = files_.countOpenFds()) {
    out.emplace_back(&openFds_, gauge(static_cast<double>(*fds)));
  }
  if (auto limits = files_.readLimits()) {
    out.emplace_back(&maxFds_, gauge(static_cast<double>(limits->maxOpenFiles)));
  }
}

}  // namespace voltkeeper::metrics
