// Gathering and encoding the service's 46 families, with the heap allocations made per
// iteration. Encoding into a buffer kept from the previous iteration allocates nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "metrics/format.h"
#include "metrics/registry.h"
#include "service_families.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

// Counts every allocation of this program; the metrics library itself replaces nothing here.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace voltkeeper::metrics {
namespace {

void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_Gather(benchmark::State& state) {
  const auto collectors = testing::serviceCollectors();
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    Gathered g = gatherFrom(collectors);
    benchmark::DoNotOptimize(g);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_Gather);

void BM_Encode(benchmark::State& state) {
  const auto format = static_cast<Format>(state.range(0));
  const Gathered g = gatherFrom(testing::serviceCollectors());
  std::string out;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    out.clear();
    for (const MetricFamily& f : g.families) {
      if (!encode(f, format, out)) state.SkipWithError("encoding failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["body_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_Encode)
    ->ArgName("format")
    ->Arg(static_cast<int>(Format::kText))
    ->Arg(static_cast<int>(Format::kProtoDelimited))
    ->Arg(static_cast<int>(Format::kProtoText))
    ->Arg(static_cast<int>(Format::kProtoCompact));

// A fresh buffer per scrape, as the endpoint has: the only allocations are its growth.
void BM_GatherAndEncodeText(benchmark::State& state) {
  const auto collectors = testing::serviceCollectors();
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    const Gathered g = gatherFrom(collectors);
    std::string out;
    for (const MetricFamily& f : g.families) {
      if (!encode(f, Format::kText, out)) state.SkipWithError("encoding failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_GatherAndEncodeText);

}  // namespace
}  // namespace voltkeeper::metrics

BENCHMARK_MAIN();
