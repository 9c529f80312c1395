// Gathering and encoding the service's 46 families, with the heap allocations made per
// iteration. Encoding into a buffer kept from the previous iteration allocates nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "metrics/alloc_counters.h"
#include "metrics/format.h"
#include "metrics/registry.h"
#include "service_families.h"

namespace voltkeeper::metrics {
namespace {

// The service's own operator new counts every allocation of this program.
uint64_t allocations() { return allocCounts().allocations; }

void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(allocations() - before), benchmark::Counter::kAvgIterations);
}

void BM_Gather(benchmark::State& state) {
  const auto collectors = testing::serviceCollectors();
  const uint64_t before = allocations();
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
  const uint64_t before = allocations();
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
  const uint64_t before = allocations();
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
