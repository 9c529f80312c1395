// The pieces of one scrape of /metrics, each on its own:
//   - gathering the service's own collectors (process, runtime, twelve UPS gauges), which
//     reads /proc afresh every time, and a fixed set of the same 46 families without /proc;
//   - each of the four encoders over the 46 gathered families;
//   - gzip at level 6 of the text body, with the per-thread compressor and, for comparison,
//     with a compressor made for each call;
//   - the whole /metrics handler (gather, negotiate, encode, gzip), plain and compressed, also
//     with the extra readings of VOLTKEEPER_EXTRA_READINGS=1 registered beside the rest.
//
// The "allocs" counter is operator new calls per iteration, from the service's counting
// allocator.

#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <memory>
#include <string>
#include <vector>

#include "extra_readings.h"
#include "http/message.h"
#include "http/metrics_endpoint.h"
#include "metrics/alloc_counters.h"
#include "metrics/builtin.h"
#include "metrics/format.h"
#include "metrics/gauge.h"
#include "metrics/registry.h"
#include "service_families.h"

namespace vm = voltkeeper::metrics;
namespace vh = voltkeeper::http;

namespace {

void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(vm::allocCounts().allocations - before),
                         benchmark::Counter::kAvgIterations);
}

// A new registry shaped like the default one: the built-in collectors, then twelve gauges.
vm::Registry* newServiceShapedRegistry() {
  auto* r = new vm::Registry;
  if (!vm::registerBuiltinCollectors(*r)) std::abort();
  for (const auto& row : vm::testing::kUpsGauges) {
    auto gauge = std::make_shared<vm::Gauge>(row.name, row.help);
    gauge->set(row.value);
    if (!r->registerCollector(gauge)) std::abort();
  }
  return r;
}

vm::Registry& serviceRegistry() {
  static vm::Registry* registry = newServiceShapedRegistry();
  return *registry;
}

// The same plus the extra readings, fed the simulated UPS with every variable they read.
vm::Registry& extraRegistry() {
  static vm::Registry* registry = [] {
    vm::Registry* r = newServiceShapedRegistry();
    auto extra = std::make_shared<voltkeeper::ExtraReadingsCollector>("sim");
    extra->apply(
        "battery.charge.low: 10\nbattery.charge.warning: 50\nbattery.runtime: 1800\n"
        "battery.runtime.low: 120\ndevice.mfr: Dummy Manufacturer\ndevice.model: Dummy UPS\n"
        "device.serial: 3B1234X12345\ndriver.name: dummy-ups\ndriver.version: 2.8.0\n"
        "input.frequency: 50.0\noutput.frequency: 50.0\nups.realpower: 230\n"
        "ups.realpower.nominal: 600\nups.status: OL\n");
    if (!r->registerCollector(extra)) std::abort();
    auto build = std::make_shared<voltkeeper::BuildInfoCollector>(
        "0.1.0", "0123456789abcdef0123456789abcdef01234567");
    if (!r->registerCollector(build)) std::abort();
    return r;
  }();
  return *registry;
}

void gatherService(benchmark::State& state) {
  vm::Registry& registry = serviceRegistry();
  vm::Gathered gathered;
  const uint64_t before = vm::allocCounts().allocations;
  for (auto _ : state) {
    registry.gather(gathered);
    benchmark::DoNotOptimize(gathered.families.data());
  }
  reportAllocations(state, before);
  state.counters["families"] = static_cast<double>(gathered.families.size());
}
BENCHMARK(gatherService);

void gatherFixed(benchmark::State& state) {
  const auto collectors = vm::testing::serviceCollectors();
  vm::Gathered gathered;
  const uint64_t before = vm::allocCounts().allocations;
  for (auto _ : state) {
    vm::gatherFrom(collectors, gathered);
    benchmark::DoNotOptimize(gathered.families.data());
  }
  reportAllocations(state, before);
}
BENCHMARK(gatherFixed);

// Into a fresh record every time, as a caller of the value-returning form gets.
void gatherFixedFresh(benchmark::State& state) {
  const auto collectors = vm::testing::serviceCollectors();
  const uint64_t before = vm::allocCounts().allocations;
  for (auto _ : state) {
    vm::Gathered gathered = vm::gatherFrom(collectors);
    benchmark::DoNotOptimize(gathered.families.data());
  }
  reportAllocations(state, before);
}
BENCHMARK(gatherFixedFresh);

void encodeFamilies(benchmark::State& state) {
  const auto format = static_cast<vm::Format>(state.range(0));
  const vm::Gathered gathered = vm::gatherFrom(vm::testing::serviceCollectors());
  std::string out;
  const uint64_t before = vm::allocCounts().allocations;
  for (auto _ : state) {
    out.clear();
    for (const vm::MetricFamily& family : gathered.families) {
      if (!vm::encode(family, format, out)) state.SkipWithError("encoding failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
  state.counters["body_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(encodeFamilies)
    ->ArgName("format")
    ->Arg(static_cast<int>(vm::Format::kText))
    ->Arg(static_cast<int>(vm::Format::kProtoDelimited))
    ->Arg(static_cast<int>(vm::Format::kProtoText))
    ->Arg(static_cast<int>(vm::Format::kProtoCompact));

std::string textBody() {
  const vm::Gathered gathered = vm::gatherFrom(vm::testing::serviceCollectors());
  std::string out;
  for (const vm::MetricFamily& family : gathered.families) {
    if (!vm::encode(family, vm::Format::kText, out)) std::abort();
  }
  return out;
}

void gzipThreadCompressor(benchmark::State& state) {
  const std::string body = textBody();
  size_t compressed = 0;
  const uint64_t before = vm::allocCounts().allocations;
  for (auto _ : state) {
    auto out = vh::gzipCompress(body);
    compressed = out->size();
    benchmark::DoNotOptimize(out);
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["gzip_bytes"] = static_cast<double>(compressed);
}
BENCHMARK(gzipThreadCompressor);

// What a compressor per request would cost: allocating a level-6 compressor dominates.
void gzipCompressorPerCall(benchmark::State& state) {
  const std::string body = textBody();
  std::string out(libdeflate_gzip_compress_bound(nullptr, body.size()), '\0');
  for (auto _ : state) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    size_t n = libdeflate_gzip_compress(compressor, body.data(), body.size(), out.data(), out.size());
    libdeflate_free_compressor(compressor);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(gzipCompressorPerCall);

// The whole handler of /metrics over the service-shaped registry, /proc reads included.
void metricsHandler(benchmark::State& state) {
  vm::Registry& registry = state.range(1) != 0 ? extraRegistry() : serviceRegistry();
  vh::Request request;
  request.method = "GET";
  request.target = "/metrics";
  request.fields = {{"Host", "127.0.0.1"}};
  if (state.range(0) != 0) request.fields.emplace_back("Accept-Encoding", "gzip");
  size_t bytes = 0;
  const uint64_t before = vm::allocCounts().allocations;
  for (auto _ : state) {
    vh::Response response = vh::serveMetrics(request, [&](vm::Gathered& out) { registry.gather(out); });
    bytes = response.body.size();
    benchmark::DoNotOptimize(response);
  }
  reportAllocations(state, before);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(metricsHandler)->ArgNames({"gzip", "extra"})->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
