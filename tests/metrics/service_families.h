#pragma once
// Collectors shaped like the service's: the twelve UPS gauges, a process collector with six
// families and a runtime collector with 28 (one summary with five quantiles, one gauge with a
// constant `version` label, four counters), 46 families in all. Used by the text-format check
// against promtool and by the benchmarks.

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metrics/collector.h"
#include "metrics/gauge.h"

namespace voltkeeper::metrics::testing {

struct UpsGaugeRow {
  const char* name;
  const char* help;
  double value;
};

inline constexpr std::array<UpsGaugeRow, 12> kUpsGauges{{
    {"battery_charge", "Current battery charge (percent)", 100},
    {"battery_pack", "Number of battery packs on the UPS", 1},
    {"battery_voltage", "Current battery voltage", 13.6},
    {"battery_voltage_nominal", "Nominal battery voltage", 12},
    {"input_voltage", "Current input voltage", 230.4},
    {"input_voltage_nominal", "Nominal input voltage", 230},
    {"output_voltage", "Current output voltage", 230.1},
    {"output_voltage_nominal", "Nominal output voltage", 230},
    {"ups_power_nominal", "Nominal ups power", 1000},
    {"ups_temp", "UPS Temperature (degrees C)", 30.5},
    {"ups_load", "Current UPS load (percent)", 23},
    {"ups_status",
     "Current UPS Status (0=Calibration, 1=SmartTrim, 2=SmartBoost, 3=Online, 4=OnBattery, "
     "5=Overloaded, 6=LowBattery, 7=ReplaceBattery, 8=OnBypass, 9=Off, 10=Charging, "
     "11=Discharging)",
     3},
}};

// Emits one metric per descriptor with fixed values, as the built-in collectors would.
class FixedCollector final : public Collector {
 public:
  struct Entry {
    Desc desc;
    Metric metric;
  };

  void gauge(std::string name, std::string help, double value, Desc::ConstLabels labels = {}) {
    Metric m;
    for (const auto& [n, v] : labels) m.label.push_back(LabelPair{n, v});
    m.gauge = GaugeValue{value};
    entries_.push_back(
        Entry{Desc(std::move(name), std::move(help), std::move(labels)), std::move(m)});
  }
  void counter(std::string name, std::string help, double value) {
    Metric m;
    m.counter = CounterValue{value};
    entries_.push_back(Entry{Desc(std::move(name), std::move(help)), std::move(m)});
  }
  void summary(std::string name, std::string help, Summary s) {
    Metric m;
    m.summary = std::move(s);
    entries_.push_back(Entry{Desc(std::move(name), std::move(help)), std::move(m)});
  }

  void describe(std::vector<const Desc*>& out) const override {
    for (const Entry& e : entries_) out.push_back(&e.desc);
  }
  void collect(std::vector<Collected>& out) const override {
    for (const Entry& e : entries_) out.push_back(Collected{&e.desc, e.metric});
  }

 private:
  std::vector<Entry> entries_;
};

inline std::shared_ptr<Collector> processCollector() {
  auto c = std::make_shared<FixedCollector>();
  c->counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             12.34);
  c->gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", 1234567890);
  c->gauge("process_resident_memory_bytes", "Resident memory size in bytes.", 9875456);
  c->gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
           1766214000.57);
  c->gauge("process_open_fds", "Number of open file descriptors.", 9);
  c->gauge("process_max_fds", "Maximum number of open file descriptors.", 1048576);
  return c;
}

inline std::shared_ptr<Collector> runtimeCollector() {
  auto c = std::make_shared<FixedCollector>();
  c->gauge("cpp_tasks", "Number of tasks that currently exist.", 5);
  c->gauge("cpp_threads", "Number of OS threads created.", 9);
  Summary gc;
  gc.sampleCount = 0;
  gc.sampleSum = 0;
  for (double q : {0.0, 0.25, 0.5, 0.75, 1.0}) gc.quantile.push_back(Quantile{q, 0.0});
  c->summary("cpp_gc_duration_seconds", "A summary of the GC invocation durations.", std::move(gc));
  c->gauge("cpp_info", "Information about the C++ environment.", 1, {{"version", "g++ 12.2.0"}});
  const std::pair<const char*, const char*> memstats[] = {
      {"alloc_bytes", "Number of bytes allocated and still in use."},
      {"alloc_bytes_total", "Total number of bytes allocated, even if freed."},
      {"sys_bytes", "Number of bytes obtained from system."},
      {"lookups_total", "Total number of pointer lookups."},
      {"mallocs_total", "Total number of mallocs."},
      {"frees_total", "Total number of frees."},
      {"heap_alloc_bytes", "Number of heap bytes allocated and still in use."},
      {"heap_sys_bytes", "Number of heap bytes obtained from system."},
      {"heap_idle_bytes", "Number of heap bytes waiting to be used."},
      {"heap_inuse_bytes", "Number of heap bytes that are in use."},
      {"heap_released_bytes", "Number of heap bytes released to OS."},
      {"heap_objects", "Number of allocated objects."},
      {"stack_inuse_bytes", "Number of bytes in use by the stack allocator."},
      {"stack_sys_bytes", "Number of bytes obtained from system for stack allocator."},
      {"mspan_inuse_bytes", "Number of bytes in use by mspan structures."},
      {"mspan_sys_bytes", "Number of bytes used for mspan structures obtained from system."},
      {"mcache_inuse_bytes", "Number of bytes in use by mcache structures."},
      {"mcache_sys_bytes", "Number of bytes used for mcache structures obtained from system."},
      {"buck_hash_sys_bytes", "Number of bytes used by the profiling bucket hash table."},
      {"gc_sys_bytes", "Number of bytes used for garbage collection system metadata."},
      {"other_sys_bytes", "Number of bytes used for other system allocations."},
      {"next_gc_bytes", "Number of heap bytes when next garbage collection will take place."},
      {"last_gc_time_seconds", "Number of seconds since 1970 of last garbage collection."},
      {"gc_cpu_fraction",
       "The fraction of this program's available CPU time used by the GC since the program "
       "started."},
  };
  double value = 1024;
  for (const auto& [name, help] : memstats) {
    std::string full = std::string("cpp_memstats_") + name;
    value = value * 1.7 + 3;
    if (full.ends_with("_total")) {
      c->counter(std::move(full), help, value);
    } else {
      c->gauge(std::move(full), help, full == "cpp_memstats_gc_cpu_fraction" ? 0.000123 : value);
    }
  }
  return c;
}

// The collectors in the service's registration order: process, runtime, then the UPS gauges.
inline std::vector<std::shared_ptr<Collector>> serviceCollectors() {
  std::vector<std::shared_ptr<Collector>> out{processCollector(), runtimeCollector()};
  for (const UpsGaugeRow& row : kUpsGauges) {
    auto gauge = std::make_shared<Gauge>(row.name, row.help);
    gauge->set(row.value);
    out.push_back(std::move(gauge));
  }
  return out;
}

}  // namespace voltkeeper::metrics::testing
