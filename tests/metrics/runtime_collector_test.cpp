/*
 * Tests the collector that reports on the running program: its families and their order, the
 * version label, task and thread counts, the summary of collection pauses and the memory figures.
 * Most tests collect once and look at the results by index or name, against the table kFamilies.
 * The allocation tests read counters for the whole process before and after known work and compare
 * the differences, mostly with lower bounds, because other code may allocate too. The last tests
 * register the built-in collectors and follow their families through gathering to encoded text.
 */
#include "metrics/runtime_collector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/alloc_counters.h"
#include "metrics/builtin.h"
#include "metrics/format.h"
#include "metrics/memstats.h"
#include "metrics/registry.h"
#include "metrics/tasks.h"

namespace voltkeeper::metrics {
namespace {

// The kind of value a family's metric must carry; the final test maps it to the MetricType seen
// after gathering.
enum class Kind { kCounter, kGauge, kSummary };

struct Family {
  std::string name;
  Kind kind;
  std::string help;
};

// The order is part of what is tested: entry i must match descriptor i and collected metric i.
// Other tests rely on the first four places, 0 for tasks, 1 for threads, 2 for the pause summary
// and 3 for the version, so a new entry before them shifts those indexes.
const std::vector<Family> kFamilies = {
    {"cpp_tasks", Kind::kGauge, "Number of tasks that currently exist."},
    {"cpp_threads", Kind::kGauge, "Number of OS threads created."},
    {"cpp_gc_duration_seconds", Kind::kSummary, "A summary of the GC invocation durations."},
    {"cpp_info", Kind::kGauge, "Information about the C++ runtime environment."},
    {"cpp_memstats_alloc_bytes", Kind::kGauge, "Number of bytes allocated and still in use."},
    {"cpp_memstats_alloc_bytes_total", Kind::kCounter,
     "Total number of bytes allocated, even if freed."},
    {"cpp_memstats_sys_bytes", Kind::kGauge, "Number of bytes obtained from system."},
    {"cpp_memstats_lookups_total", Kind::kCounter, "Total number of pointer lookups."},
    {"cpp_memstats_mallocs_total", Kind::kCounter, "Total number of mallocs."},
    {"cpp_memstats_frees_total", Kind::kCounter, "Total number of frees."},
    {"cpp_memstats_heap_alloc_bytes", Kind::kGauge,
     "Number of heap bytes allocated and still in use."},
    {"cpp_memstats_heap_sys_bytes", Kind::kGauge, "Number of heap bytes obtained from system."},
    {"cpp_memstats_heap_idle_bytes", Kind::kGauge, "Number of heap bytes waiting to be used."},
    {"cpp_memstats_heap_inuse_bytes", Kind::kGauge, "Number of heap bytes that are in use."},
    {"cpp_memstats_heap_released_bytes", Kind::kGauge, "Number of heap bytes released to OS."},
    {"cpp_memstats_heap_objects", Kind::kGauge, "Number of allocated objects."},
    {"cpp_memstats_stack_inuse_bytes", Kind::kGauge,
     "Number of bytes in use by the stack allocator."},
    {"cpp_memstats_stack_sys_bytes", Kind::kGauge,
     "Number of bytes obtained from system for stack allocator."},
    {"cpp_memstats_mspan_inuse_bytes", Kind::kGauge, "Number of bytes in use by mspan structures."},
    {"cpp_memstats_mspan_sys_bytes", Kind::kGauge,
     "Number of bytes used for mspan structures obtained from system."},
    {"cpp_memstats_mcache_inuse_bytes", Kind::kGauge,
     "Number of bytes in use by mcache structures."},
    {"cpp_memstats_mcache_sys_bytes", Kind::kGauge,
     "Number of bytes used for mcache structures obtained from system."},
    {"cpp_memstats_buck_hash_sys_bytes", Kind::kGauge,
     "Number of bytes used by the profiling bucket hash table."},
    {"cpp_memstats_gc_sys_bytes", Kind::kGauge,
     "Number of bytes used for garbage collection system metadata."},
    {"cpp_memstats_other_sys_bytes", Kind::kGauge,
     "Number of bytes used for other system allocations."},
    {"cpp_memstats_next_gc_bytes", Kind::kGauge,
     "Number of heap bytes when next garbage collection will take place."},
    {"cpp_memstats_last_gc_time_seconds", Kind::kGauge,
     "Number of seconds since 1970 of last garbage collection."},
    {"cpp_memstats_gc_cpu_fraction", Kind::kGauge,
     "The fraction of this program's available CPU time used by the GC since the program "
     "started."},
};

// For gauges and counters only. The summary at index 2 has neither, so passing it would
// dereference an empty optional.
double valueOf(const Metric& m) { return m.gauge ? *m.gauge->value : *m.counter->value; }

std::vector<Collected> collectAll(const Collector& collector) {
  std::vector<Collected> out;
  collector.collect(out);
  return out;
}

TEST(RuntimeCollector, DescribesAndCollectsTheFamiliesInOrder) {
  RuntimeCollector collector;
  std::vector<const Desc*> descs;
  collector.describe(descs);
  auto collected = collectAll(collector);
  // Both sizes are asserted first, since the loop indexes the two vectors by the table's length.
  ASSERT_EQ(descs.size(), kFamilies.size());
  ASSERT_EQ(collected.size(), kFamilies.size());
  for (size_t i = 0; i < kFamilies.size(); ++i) {
    const Family& want = kFamilies[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(descs[i]->fqName(), want.name);
    EXPECT_EQ(descs[i]->help(), want.help);
    EXPECT_FALSE(descs[i]->error());
    EXPECT_TRUE(descs[i]->variableLabels().empty());
    // Address comparison: a collected metric has to point to the descriptor that was announced,
    // not to an equal one.
    EXPECT_EQ(collected[i].desc, descs[i]);
    ASSERT_TRUE(collected[i].metric);
    const Metric& m = *collected[i].metric;
    // Together these checks demand one kind of value and no other, so a metric that carried both a
    // gauge and a counter would fail.
    EXPECT_EQ(m.counter.has_value(), want.kind == Kind::kCounter);
    EXPECT_EQ(m.gauge.has_value(), want.kind == Kind::kGauge);
    EXPECT_EQ(m.summary.has_value(), want.kind == Kind::kSummary);
    EXPECT_FALSE(m.untyped || m.histogram || m.timestampMs);
    // The version metric is the one that must have a label; for the rest the list must be empty.
    EXPECT_EQ(m.label.empty(), want.name != "cpp_info");
  }
}

TEST(RuntimeCollector, InfoCarriesTheBuildVersion) {
  RuntimeCollector collector;
  auto collected = collectAll(collector);
  const Desc& desc = *collected[3].desc;
  ASSERT_EQ(desc.constLabels().size(), 1u);
  EXPECT_EQ(desc.constLabels()[0].first, "version");
  // The version appears twice, in the descriptor's constant labels and in the metric's own labels.
  // Both must be the text from runtimeVersion().
  EXPECT_EQ(desc.constLabels()[0].second, runtimeVersion());
  const Metric& m = *collected[3].metric;
  ASSERT_EQ(m.label.size(), 1u);
  EXPECT_EQ(m.label[0].name, "version");
  EXPECT_EQ(m.label[0].value, std::string(runtimeVersion()));
  EXPECT_EQ(*m.gauge->value, 1.0);
#if defined(__clang__)
  // Clang is asked for first because it defines __GNUC__ too, and would otherwise be taken for
  // g++.
  EXPECT_TRUE(runtimeVersion().starts_with("clang++ ")) << runtimeVersion();
#else
  // The dot ends the major number, so that with a __GNUC__ of 13 the text must start with "g++
  // 13." and a longer number beginning with 13 does not match.
  EXPECT_TRUE(runtimeVersion().starts_with("g++ " + std::to_string(__GNUC__) + "."))
      << runtimeVersion();
#endif
  EXPECT_NE(runtimeVersion().find(" libstdc++ "), std::string_view::npos) << runtimeVersion();
}

TEST(RuntimeCollector, CountsTasksAndThreadsNow) {
  RuntimeCollector collector;
  // Taken as a baseline because the process may already have tasks and threads; later checks look
  // at the change from here.
  const double tasks = valueOf(*collectAll(collector)[0].metric);
  const double threads = valueOf(*collectAll(collector)[1].metric);
  EXPECT_EQ(tasks, static_cast<double>(liveTasks()));
  EXPECT_GE(threads, 1.0);

  std::mutex mutex;
  std::condition_variable cv;
  // Both flags are guarded by the mutex. started tells the test that the worker exists and is
  // counted, done tells the worker that it may end.
  bool started = false;
  bool done = false;
  std::thread worker([&] {
    // Counts as one live task until it is destroyed at the end of the thread function, which join
    // waits for.
    TaskScope task;
    std::unique_lock lock(mutex);
    started = true;
    cv.notify_all();
    // Waiting releases the mutex, so the test can take it to see started and later to set done.
    // The condition also covers a wakeup without a notification.
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return started; });
  }
  // The worker is parked in its wait here, so it is certain to be included in both counts.
  auto during = collectAll(collector);
  // Counted independently while the worker runs; sanitizer runtimes may add threads of their own.
  double tasksListed = 0;
  // Linux lists one directory entry per thread of the process. The worker is still waiting during
  // this walk too, so it cannot leave between the two counts.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++tasksListed;
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  worker.join();
  EXPECT_EQ(valueOf(*during[0].metric), tasks + 1);
  EXPECT_EQ(valueOf(*during[1].metric), tasksListed);
  EXPECT_GE(valueOf(*during[1].metric), threads + 1);
  // After the join the task is gone and the count is back at the baseline.
  EXPECT_EQ(valueOf(*collectAll(collector)[0].metric), tasks);

  // Without a readable own stat file the count is 0 and the scrape goes on.
  RuntimeCollector blind("/nonexistent");
  auto collected = collectAll(blind);
  ASSERT_EQ(collected.size(), kFamilies.size());
  // The collector was given a directory that does not exist. It must still deliver the full list,
  // with 0 in the thread entry.
  EXPECT_EQ(valueOf(*collected[1].metric), 0.0);
}

TEST(RuntimeCollector, GcSummaryIsEmptyWithoutACollector) {
  RuntimeCollector collector;
  auto collected = collectAll(collector);
  // Refers into the metric held by collected, which therefore has to stay in scope.
  const Summary& s = *collected[2].metric->summary;
  EXPECT_EQ(s.sampleCount, 0u);
  EXPECT_EQ(s.sampleSum, 0.0);
  // The five quantiles are present with value 0 even though no pause was ever recorded, so readers
  // of the output find the same lines in either case.
  ASSERT_EQ(s.quantile.size(), 5u);
  const double qs[] = {0, 0.25, 0.5, 0.75, 1};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s.quantile[i].quantile, qs[i]);
    EXPECT_EQ(s.quantile[i].value, 0.0);
  }
}

// The expected values fit this choice: sort the n recorded pauses and take index n*i/4 for
// quantile i, capped at the last. For n = 3 with 9, 1, 5 the indexes are 0, 0, 1, 2 and 3, capped
// to 2, which gives 1, 1, 5, 9 and 9 nanoseconds.
TEST(GcPauseSummary, TakesQuantilesOfTheRecentPauses) {
  struct Case {
    const char* label;
    // Also says how much of the ring is valid. With 3 collections the two entries of 100 behind
    // them must not count.
    uint32_t numGc;
    std::vector<uint64_t> ring;  // from index 0
    // The sum is taken from this total and not from the ring: the last case has a single pause of
    // about 3 seconds in the ring but a sum of about 12345 seconds.
    uint64_t totalNs;
    std::vector<double> values;
    double sum;
  } cases[] = {
      {"none", 0, {}, 0, {0, 0, 0, 0, 0}, 0},
      {"one", 1, {7}, 7, {7e-9, 7e-9, 7e-9, 7e-9, 7e-9}, 7e-9},
      {"five unsorted", 5, {5, 1, 4, 2, 3}, 15, {1e-9, 2e-9, 3e-9, 4e-9, 5e-9}, 15e-9},
      {"stale ring entries unread",
       3,
       {9, 1, 5, 100, 100},
       15,
       {1e-9, 1e-9, 5e-9, 9e-9, 9e-9},
       15e-9},
      {"four", 4, {40, 10, 30, 20}, 100, {10e-9, 20e-9, 30e-9, 40e-9, 40e-9}, 100e-9},
      {"whole seconds kept exact",
       1,
       {3'000'000'001},
       12'345'000'000'123,
       {3.000000001, 3.000000001, 3.000000001, 3.000000001, 3.000000001},
       12345.000000123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemStats stats;
    stats.numGc = c.numGc;
    stats.pauseTotalNs = c.totalNs;
    std::copy(c.ring.begin(), c.ring.end(), stats.pauseNs.begin());
    Summary s = gcPauseSummary(stats);
    EXPECT_EQ(s.sampleCount, c.numGc);
    // Nanoseconds become seconds in floating point, so the comparison allows for the last few
    // bits. Losing the nanoseconds next to whole seconds would still be noticed.
    EXPECT_DOUBLE_EQ(*s.sampleSum, c.sum);
    ASSERT_EQ(s.quantile.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(s.quantile[i].quantile, static_cast<double>(i) / 4);
      EXPECT_DOUBLE_EQ(*s.quantile[i].value, c.values[i]) << "quantile " << i;
    }
  }

  // After more collections than the ring holds, all its 256 entries count: 1 to 256 with 44
  // overwritten by 1000, so the median (index 128) is 130.
  MemStats wrapped;
  wrapped.numGc = 300;
  for (size_t i = 0; i < 256; ++i) wrapped.pauseNs[i] = i + 1;
  // Index 43 held the value 44. Once sorted, the values above 44 move down one place, so value v
  // stands at index v - 2 and index 128 holds 130, while 1000 goes to the end.
  wrapped.pauseNs[43] = 1000;
  Summary s = gcPauseSummary(wrapped);
  // The count is the number of collections, 300, and not the 256 pauses that the ring can hold.
  EXPECT_EQ(s.sampleCount, 300u);
  EXPECT_DOUBLE_EQ(*s.quantile[0].value, 1e-9);
  EXPECT_DOUBLE_EQ(*s.quantile[2].value, 130e-9);
  EXPECT_DOUBLE_EQ(*s.quantile[4].value, 1000e-9);
}

// Sanitizer runtimes bring their own malloc, whose statistics the C library cannot see.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCLibraryHeap = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// __has_feature is tested in a nested condition, because a preprocessor that lacks it could not
// parse the call even behind a defined() check on the same line.
constexpr bool kCLibraryHeap = false;
#else
constexpr bool kCLibraryHeap = true;
#endif
#else
constexpr bool kCLibraryHeap = true;
#endif

// Keeps the compiler from dropping an allocation whose result is otherwise unused.
void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

// The bounds are mostly minimums: the counters belong to the whole process, so anything else that
// allocates between two readings raises the differences.
TEST(MemStats, CountsOperatorNewAndDelete) {
  const AllocCounts before = allocCounts();
  const MemStats statsBefore = readMemStats();
  constexpr size_t kCount = 100;
  constexpr size_t kSize = 1000;
  std::vector<std::unique_ptr<char[]>> blocks;
  // Reserving up front makes the vector allocate once and not again while it grows. This is the
  // one extra allocation in kCount + 1 below.
  blocks.reserve(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    blocks.emplace_back(new char[kSize]);
    // Without this the compiler is allowed to remove a new and delete pair whose memory is never
    // used, and the counters would not move.
    escape(blocks.back().get());
  }
  // Read while the 100 blocks are still held, so they must show up as live objects and bytes.
  const MemStats during = readMemStats();
  // Frees the blocks but keeps the vector's own buffer, so kCount frees are expected here without
  // the extra one.
  blocks.clear();
  const AllocCounts after = allocCounts();

  EXPECT_GE(after.allocations - before.allocations, kCount + 1);
  EXPECT_GE(after.frees - before.frees, kCount);
  EXPECT_GE(after.bytes - before.bytes, kCount * kSize);
  EXPECT_GE(during.mallocs - statsBefore.mallocs, kCount);
  EXPECT_GE(during.totalAlloc - statsBefore.totalAlloc, kCount * kSize);
  // An exact comparison is possible because the three figures come from the same reading.
  EXPECT_EQ(during.heapObjects, during.mallocs - during.frees);
  EXPECT_GE(during.heapObjects, kCount);
  // Heap bytes come from the C library's statistics, which see these blocks only if its own malloc
  // served them. The counters of operator new do not depend on that.
  if (kCLibraryHeap) {
    EXPECT_GE(during.heapAlloc, kCount * kSize);
  }
  EXPECT_EQ(during.alloc, during.heapAlloc);
  EXPECT_EQ(during.heapInuse, during.heapAlloc);
  EXPECT_GE(during.heapSys, during.heapInuse);
  EXPECT_EQ(during.sys, during.heapSys);
  // No garbage collector runs, so the collection and lookup figures stay at exactly 0.
  EXPECT_EQ(during.numGc, 0u);
  EXPECT_EQ(during.lookups, 0u);

  // Every form of the family counts, aligned and nothrow ones too.
  struct alignas(64) Wide {
    char bytes[64];
  };
  const AllocCounts formsBefore = allocCounts();
  // An alignment of 64 exceeds what plain operator new usually guarantees, so this goes through
  // the aligned overloads, and the delete below does too.
  auto* wide = new Wide;
  escape(wide);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 64, 0u);
  // Uses the nothrow array form, the second of the two allocations expected below.
  auto* maybe = new (std::nothrow) int[3];
  escape(maybe);
  delete wide;
  delete[] maybe;
  const AllocCounts formsAfter = allocCounts();
  EXPECT_GE(formsAfter.allocations - formsBefore.allocations, 2u);
  EXPECT_GE(formsAfter.frees - formsBefore.frees, 2u);
}

// Threads count in slots of their own: what they allocated stays counted after they end, and a
// block freed on another thread than the one that allocated it counts as one free.
TEST(MemStats, CountsAllocationsOfEveryThreadAlsoAfterItEnds) {
  constexpr size_t kThreads = 8;
  constexpr size_t kBlocks = 100;
  // Created at full size before any thread starts. Each thread fills its own inner vector and the
  // outer one never moves, so no lock is needed.
  std::vector<std::vector<std::unique_ptr<char[]>>> handedBack(kThreads);
  const AllocCounts before = allocCounts();
  {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      // The reference is bound when the lambda is created, in this round of the loop. Using t
      // inside the thread instead would read a variable that the loop goes on changing.
      threads.emplace_back([&blocks = handedBack[t]] {
        blocks.reserve(kBlocks);
        for (size_t i = 0; i < kBlocks; ++i) {
          blocks.emplace_back(new char[16]);
          escape(blocks.back().get());
        }
      });
    }
    // The threads must have ended before the next reading: that makes their counts final and shows
    // that they outlive the threads.
    for (std::thread& thread : threads) thread.join();
  }
  const AllocCounts allocated = allocCounts();
  // Destroys the inner vectors on the main thread, so each gives back its 100 blocks and its own
  // buffer: 8 * 101 = 808 frees.
  handedBack.clear();
  const AllocCounts freed = allocCounts();
  // Per thread 100 blocks and one reserved buffer, 808 allocations together. The byte bound counts
  // just the blocks, 8 * 100 * 16 = 12800.
  EXPECT_GE(allocated.allocations - before.allocations, kThreads * (kBlocks + 1));
  EXPECT_GE(allocated.bytes - before.bytes, kThreads * kBlocks * 16);
  EXPECT_GE(freed.frees - allocated.frees, kThreads * (kBlocks + 1));
}

// Concurrent scrapes may be the first to read the allocator's figures, in a process where the C
// library's allocator was never set up (a sanitizer replaces it). Each test runs in a process of
// its own, so the threads here make the very first reads, all released at once.
TEST(MemStats, FirstReadsFromManyThreadsAtOnceAreSafe) {
  constexpr size_t kThreads = 8;
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      {
        std::unique_lock lock(mutex);
        // Holds the threads back until they can go together, which makes their first readings
        // overlap. A thread that arrives after the release finds go already true and does not
        // wait.
        released.wait(lock, [&] { return go; });
      }
      const MemStats stats = readMemStats();
      // Looks at a relation and not at amounts, so it holds also where the C library's heap was
      // never used and both are 0.
      EXPECT_GE(stats.sys, stats.heapInuse);
    });
  }
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  released.notify_all();
  for (std::thread& thread : threads) thread.join();
}

TEST(RuntimeCollector, MemoryFamiliesComeFromOneSnapshot) {
  RuntimeCollector collector;
  auto collected = collectAll(collector);
  // Finds a collected value by family name. An unknown name records a failure and returns -1, so
  // that the remaining checks still run.
  auto value = [&](const std::string& name) {
    for (const auto& c : collected) {
      if (c.desc->fqName() == name) return valueOf(*c.metric);
    }
    ADD_FAILURE() << name;
    return -1.0;
  };
  EXPECT_GT(value("cpp_memstats_mallocs_total"), 0);
  // Holds exactly only if the three values come from one reading. With separate readings, an
  // allocation in between, such as one made by the collection itself, would break the equation.
  EXPECT_EQ(value("cpp_memstats_heap_objects"),
            value("cpp_memstats_mallocs_total") - value("cpp_memstats_frees_total"));
  EXPECT_EQ(value("cpp_memstats_alloc_bytes"), value("cpp_memstats_heap_alloc_bytes"));
  // Under a sanitizer the C library may report no heap at all, so a positive size is not demanded
  // there.
  if (kCLibraryHeap) {
    EXPECT_GT(value("cpp_memstats_sys_bytes"), 0);
  }
  EXPECT_EQ(value("cpp_memstats_last_gc_time_seconds"), 0);
  EXPECT_EQ(value("cpp_memstats_gc_cpu_fraction"), 0);
}

TEST(BuiltinCollectors, RegisterProcessThenRuntime) {
  Registry registry;
  ASSERT_TRUE(registerBuiltinCollectors(registry));
  auto collectors = registry.collectors();
  // The order of the two is fixed: process figures first, with 6 descriptors, then the runtime's
  // 28, which is also the length of kFamilies.
  ASSERT_EQ(collectors.size(), 2u);
  std::vector<const Desc*> first;
  collectors[0]->describe(first);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0]->fqName(), "process_cpu_seconds_total");
  std::vector<const Desc*> second;
  collectors[1]->describe(second);
  ASSERT_EQ(second.size(), 28u);
  EXPECT_EQ(second[0]->fqName(), "cpp_tasks");
}

// The 34 families pass gathering's checks and encode; the summary with its quantile lines.
TEST(BuiltinCollectors, GatherAndEncodeAsText) {
  Registry registry;
  ASSERT_TRUE(registerBuiltinCollectors(registry));
  Gathered gathered = registry.gather();
  // Families with conflicting or malformed metrics would surface here as an error; the text is
  // read only when there is one.
  ASSERT_FALSE(gathered.error) << gathered.error->text;

  // Starts with the six process families and is completed from kFamilies below, so a family added
  // to that table is expected here without further changes.
  std::map<std::string, MetricType> want = {
      {"process_cpu_seconds_total", MetricType::kCounter},
      {"process_open_fds", MetricType::kGauge},
      {"process_max_fds", MetricType::kGauge},
      {"process_virtual_memory_bytes", MetricType::kGauge},
      {"process_resident_memory_bytes", MetricType::kGauge},
      {"process_start_time_seconds", MetricType::kGauge},
  };
  for (const Family& f : kFamilies) {
    want[f.name] = f.kind == Kind::kCounter   ? MetricType::kCounter
                   : f.kind == Kind::kSummary ? MetricType::kSummary
                                              : MetricType::kGauge;
  }
  std::map<std::string, MetricType> got;
  std::string text;
  for (const MetricFamily& family : gathered.families) {
    EXPECT_EQ(family.metric.size(), 1u) << *family.name;
    // Sorted maps are compared at the end, so the order of the families plays no part, while a
    // missing, additional or wrongly typed one makes them differ.
    got[*family.name] = *family.type;
    // The encoded families collect in one string, which is searched afterwards.
    ASSERT_TRUE(encode(family, Format::kText, text)) << *family.name;
  }
  EXPECT_EQ(got, want);
  // The first entry is a whole block and must appear without a gap: header lines, the five
  // quantiles in rising order, then sum and count.
  for (const char* line : {
           "# HELP cpp_gc_duration_seconds A summary of the GC invocation durations.\n"
           "# TYPE cpp_gc_duration_seconds summary\n"
           "cpp_gc_duration_seconds{quantile=\"0\"} 0\n"
           "cpp_gc_duration_seconds{quantile=\"0.25\"} 0\n"
           "cpp_gc_duration_seconds{quantile=\"0.5\"} 0\n"
           "cpp_gc_duration_seconds{quantile=\"0.75\"} 0\n"
           "cpp_gc_duration_seconds{quantile=\"1\"} 0\n"
           "cpp_gc_duration_seconds_sum 0\n"
           "cpp_gc_duration_seconds_count 0\n",
           "# TYPE process_cpu_seconds_total counter\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  // Put together at run time because the version text depends on the compiler and library used for
  // the build.
  EXPECT_NE(text.find("cpp_info{version=\"" + std::string(runtimeVersion()) + "\"} 1\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace voltkeeper::metrics
