/*
 * Reports the state of the running program as metrics: tasks, OS threads, collection pauses, build
 * information and a table of memory figures. The constructor builds the descriptors once, and for
 * the memory figures pairs each with a metric type and a function that picks its value out of a
 * MemStats. Each collection takes one such snapshot, runs the table over it and emits one metric
 * per descriptor. The emitted records point at descriptors inside the collector, so it must
 * outlive them and its table must stay unchanged after construction.
 */
#include "metrics/runtime_collector.h"

#include <unistd.h>

#include <algorithm>
#include <version>

#include "metrics/tasks.h"

namespace voltkeeper::metrics {

namespace {

#define VOLTKEEPER_TEXT(x) #x
// The extra level makes the preprocessor expand the argument before # turns it into text. With
// VOLTKEEPER_TEXT alone the result would be the macro's name, such as "__GNUC__", and not its
// number.
#define VOLTKEEPER_EXPANDED_TEXT(x) VOLTKEEPER_TEXT(x)

// Joined from adjacent literals at compile time: the compiler, then the standard library if it is
// recognised. Clang is tested first because it defines __GNUC__ as well.
constexpr std::string_view kRuntimeVersion =
#if defined(__clang__)
    "clang++ " VOLTKEEPER_EXPANDED_TEXT(__clang_major__) "." VOLTKEEPER_EXPANDED_TEXT(
        __clang_minor__) "." VOLTKEEPER_EXPANDED_TEXT(__clang_patchlevel__)
#elif defined(__GNUC__)
    "g++ " VOLTKEEPER_EXPANDED_TEXT(__GNUC__) "." VOLTKEEPER_EXPANDED_TEXT(
        __GNUC_MINOR__) "." VOLTKEEPER_EXPANDED_TEXT(__GNUC_PATCHLEVEL__)
#else
    "c++"
#endif
#if defined(__GLIBCXX__)
        " libstdc++ " VOLTKEEPER_EXPANDED_TEXT(__GLIBCXX__)
#elif defined(_LIBCPP_VERSION)
        " libc++ " VOLTKEEPER_EXPANDED_TEXT(_LIBCPP_VERSION)
#endif
    ;

#undef VOLTKEEPER_EXPANDED_TEXT
#undef VOLTKEEPER_TEXT

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// Whole seconds plus the remaining nanoseconds, so that large totals keep their precision.
double nanosToSeconds(uint64_t nanos) {
  // A double is exact only up to 2^53, about 104 days in nanoseconds. Splitting first keeps both
  // parts exact before the sum: 2'500'000'000 becomes 2 + 0.5.
  return static_cast<double>(nanos / kNanosPerSecond) +
         static_cast<double>(nanos % kNanosPerSecond) / 1e9;
}

Metric gauge(double value) {
  Metric metric;
  metric.gauge = GaugeValue{value};
  return metric;
}

Metric valueMetric(MetricType type, double value) {
  Metric metric;
  // Any type other than a counter becomes a gauge, so a table entry of another type would need a
  // branch of its own here.
  if (type == MetricType::kCounter) {
    metric.counter = CounterValue{value};
  } else {
    metric.gauge = GaugeValue{value};
  }
  return metric;
}

// Taking the member as a template argument gives each figure a plain function with no state, which
// fits the same function pointer type as the captureless lambdas in the table.
template <uint64_t MemStats::*field>
double figure(const MemStats& stats) {
  return static_cast<double>(stats.*field);
}

}  // namespace

// The view refers to a string literal and stays valid for the whole run.
std::string_view runtimeVersion() { return kRuntimeVersion; }

Summary gcPauseSummary(const MemStats& stats) {
  const size_t ring = stats.pauseNs.size();
  // Until the ring has filled, only the first numGc slots hold pauses. With no collections n is 0,
  // and the loop below never evaluates numGc - 1.
  const size_t n = std::min<size_t>(stats.numGc, ring);
  std::vector<uint64_t> pauses;
  pauses.reserve(n);
  // The ring holds the pause of collection k (counted from 1) at index (k - 1) % size.
  for (size_t i = 0; i < n; ++i) {
    // Walks back from the newest pause. With a ring of 256 and 300 collections, it starts at index
    // 299 % 256 = 43 and ends at 44, the pause of collection 45, the oldest one kept.
    pauses.push_back(stats.pauseNs[(stats.numGc - 1 - i) % ring]);
  }
  std::sort(pauses.begin(), pauses.end());

  Summary summary;
  summary.quantile.reserve(5);
  // Count and sum cover all collections since the start, while the quantiles cover only the pauses
  // still in the ring.
  summary.sampleCount = stats.numGc;
  summary.sampleSum = nanosToSeconds(stats.pauseTotalNs);
  for (size_t k = 0; k <= 4; ++k) {
    uint64_t pause = 0;
    // The top quantile is taken separately because n * 4 / 4 would index one past the end. Ten
    // sorted pauses give the indexes 0, 2, 5, 7 and 9; with no pauses all five quantiles are 0.
    if (n > 0) pause = k == 4 ? pauses.back() : pauses[n * k / 4];
    summary.quantile.push_back(Quantile{static_cast<double>(k) / 4.0, nanosToSeconds(pause)});
  }
  return summary;
}

// The process id is read once, here, so the thread count stays tied to the process that built the
// collector.
RuntimeCollector::RuntimeCollector(std::string_view procRoot)
    : self_(procRoot, static_cast<int64_t>(::getpid())),
      tasks_("cpp_tasks", "Number of tasks that currently exist."),
      threads_("cpp_threads", "Number of OS threads created."),
      gcDuration_("cpp_gc_duration_seconds", "A summary of the GC invocation durations."),
      info_("cpp_info", "Information about the C++ runtime environment.",
            {{"version", std::string(kRuntimeVersion)}}) {
  constexpr auto kCounter = MetricType::kCounter;
  constexpr auto kGauge = MetricType::kGauge;
  // Adds one row to the table; the order of the calls below is the order in which the figures are
  // described and collected. The name gets the common prefix, so "alloc_bytes" becomes
  // "cpp_memstats_alloc_bytes".
  auto add = [this](std::string_view name, std::string help, MetricType type,
                    double (*value)(const MemStats&)) {
    memory_.push_back(
        MemoryEntry{Desc("cpp_memstats_" + std::string(name), std::move(help)), type, value});
  };
  add("alloc_bytes", "Number of bytes allocated and still in use.", kGauge,
      &figure<&MemStats::alloc>);
  add("alloc_bytes_total", "Total number of bytes allocated, even if freed.", kCounter,
      &figure<&MemStats::totalAlloc>);
  add("sys_bytes", "Number of bytes obtained from system.", kGauge, &figure<&MemStats::sys>);
  add("lookups_total", "Total number of pointer lookups.", kCounter, &figure<&MemStats::lookups>);
  add("mallocs_total", "Total number of mallocs.", kCounter, &figure<&MemStats::mallocs>);
  add("frees_total", "Total number of frees.", kCounter, &figure<&MemStats::frees>);
  add("heap_alloc_bytes", "Number of heap bytes allocated and still in use.", kGauge,
      &figure<&MemStats::heapAlloc>);
  add("heap_sys_bytes", "Number of heap bytes obtained from system.", kGauge,
      &figure<&MemStats::heapSys>);
  add("heap_idle_bytes", "Number of heap bytes waiting to be used.", kGauge,
      &figure<&MemStats::heapIdle>);
  add("heap_inuse_bytes", "Number of heap bytes that are in use.", kGauge,
      &figure<&MemStats::heapInuse>);
  add("heap_released_bytes", "Number of heap bytes released to OS.", kGauge,
      &figure<&MemStats::heapReleased>);
  add("heap_objects", "Number of allocated objects.", kGauge, &figure<&MemStats::heapObjects>);
  add("stack_inuse_bytes", "Number of bytes in use by the stack allocator.", kGauge,
      &figure<&MemStats::stackInuse>);
  add("stack_sys_bytes", "Number of bytes obtained from system for stack allocator.", kGauge,
      &figure<&MemStats::stackSys>);
  add("mspan_inuse_bytes", "Number of bytes in use by mspan structures.", kGauge,
      &figure<&MemStats::mspanInuse>);
  add("mspan_sys_bytes", "Number of bytes used for mspan structures obtained from system.", kGauge,
      &figure<&MemStats::mspanSys>);
  add("mcache_inuse_bytes", "Number of bytes in use by mcache structures.", kGauge,
      &figure<&MemStats::mcacheInuse>);
  add("mcache_sys_bytes", "Number of bytes used for mcache structures obtained from system.",
      kGauge, &figure<&MemStats::mcacheSys>);
  add("buck_hash_sys_bytes", "Number of bytes used by the profiling bucket hash table.", kGauge,
      &figure<&MemStats::buckHashSys>);
  add("gc_sys_bytes", "Number of bytes used for garbage collection system metadata.", kGauge,
      &figure<&MemStats::gcSys>);
  add("other_sys_bytes", "Number of bytes used for other system allocations.", kGauge,
      &figure<&MemStats::otherSys>);
  add("next_gc_bytes", "Number of heap bytes when next garbage collection will take place.", kGauge,
      &figure<&MemStats::nextGc>);
  // Divided directly, without nanosToSeconds: for present-day times a double in seconds resolves
  // only about a quarter of a microsecond, so splitting would gain next to nothing.
  add("last_gc_time_seconds", "Number of seconds since 1970 of last garbage collection.", kGauge,
      [](const MemStats& stats) { return static_cast<double>(stats.lastGc) / 1e9; });
  add("gc_cpu_fraction",
      "The fraction of this program's available CPU time used by the GC since the program "
      "started.",
      kGauge, [](const MemStats& stats) { return stats.gcCpuFraction; });
}

// Hands out the same addresses that collect attaches to its metrics, in the same order.
void RuntimeCollector::describe(std::vector<const Desc*>& out) const {
  out.insert(out.end(), {&tasks_, &threads_, &gcDuration_, &info_});
  for (const auto& entry : memory_) out.push_back(&entry.desc);
}

void RuntimeCollector::collect(std::vector<Collected>& out) const {
  // One snapshot serves the pause summary and every memory figure, so they agree.
  const MemStats stats = readMemStats();

  out.emplace_back(&tasks_, gauge(static_cast<double>(liveTasks())));
  // Without a readable /proc the thread count is unknown; 0 says so without failing the scrape.
  auto self = self_.readPidStat();
  out.emplace_back(&threads_, gauge(self ? static_cast<double>(self->threads) : 0.0));

  Metric pauses;
  pauses.summary = gcPauseSummary(stats);
  out.emplace_back(&gcDuration_, std::move(pauses));

  // The value is a constant 1; the information is in the labels. They are copied from the
  // descriptor into the metric because the encoders write only the labels a metric itself carries.
  Metric info = gauge(1);
  for (const auto& [name, value] : info_.constLabels()) info.label.push_back({name, value});
  out.emplace_back(&info_, std::move(info));

  for (const auto& entry : memory_) {
    out.emplace_back(&entry.desc, valueMetric(entry.type, entry.value(stats)));
  }
}

}  // namespace voltkeeper::metrics
