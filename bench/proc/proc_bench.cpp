// The process collector's readers: parsing alone, on the host's files and on a 256-CPU host's
// /proc/stat, parsing over /proc/stat texts of growing size (the cost must grow linearly with
// the text, without an allocation per line), and reading plus parsing the live files.
//
// The "allocs" counter is operator new calls per iteration, from the service's counting
// allocator.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/alloc_counters.h"
#include "metrics/proc_readers.h"
#include "metrics/process_collector.h"

namespace vm = voltkeeper::metrics;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& fixture256() {
  static const std::string text = slurp(VOLTKEEPER_BENCH_FIXTURES "/stat-256cpu");
  return text;
}

// A /proc/stat for a host of cpus CPUs: the fixture's per-CPU lines repeated and renumbered,
// its total line and its other lines as they are.
std::string statForCpus(int cpus) {
  std::istringstream in(fixture256());
  std::string line;
  std::string total;
  std::vector<std::string> perCpu;
  std::string tail;
  while (std::getline(in, line)) {
    if (line.starts_with("cpu ")) {
      total = line;
    } else if (line.starts_with("cpu")) {
      perCpu.push_back(line.substr(line.find(' ')));
    } else {
      tail += line + "\n";
    }
  }
  std::string out = total + "\n";
  for (int i = 0; i < cpus; ++i) {
    out += "cpu" + std::to_string(i) + perCpu[static_cast<size_t>(i) % perCpu.size()] + "\n";
  }
  return out + tail;
}

// Runs body once per iteration and reports allocations per iteration and bytes processed.
template <class Body>
void measure(benchmark::State& state, size_t bytes, Body body) {
  const uint64_t before = vm::allocCounts().allocations;
  for (auto _ : state) body();
  const uint64_t allocations = vm::allocCounts().allocations - before;
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes));
}

void parseSystemStat256(benchmark::State& state) {
  const std::string& text = fixture256();
  measure(state, text.size(), [&] {
    auto parsed = vm::parseSystemStat(text);
    if (!parsed) state.SkipWithError(parsed.error().text.c_str());
    benchmark::DoNotOptimize(parsed);
  });
}
BENCHMARK(parseSystemStat256);

void parseSystemStatByCpus(benchmark::State& state) {
  const std::string text = statForCpus(static_cast<int>(state.range(0)));
  measure(state, text.size(), [&] {
    auto parsed = vm::parseSystemStat(text);
    benchmark::DoNotOptimize(parsed);
  });
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}
BENCHMARK(parseSystemStatByCpus)->RangeMultiplier(4)->Range(4, 4096)->Complexity(benchmark::oN);

void parseHostFiles(benchmark::State& state) {
  const std::string pid = std::to_string(getpid());
  const std::string systemStat = slurp("/proc/stat");
  const std::string pidStat = slurp("/proc/" + pid + "/stat");
  const std::string limits = slurp("/proc/" + pid + "/limits");
  measure(state, systemStat.size() + pidStat.size() + limits.size(), [&] {
    auto a = vm::parseSystemStat(systemStat);
    auto b = vm::parsePidStat(pidStat);
    auto c = vm::parseLimits(limits);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
  });
}
BENCHMARK(parseHostFiles);

// Reading and parsing the live files: mostly the kernel's cost of producing them.
const vm::ProcFiles& hostFiles() {
  static const vm::ProcFiles files(vm::kProcRoot, getpid());
  return files;
}

void readSystemStat(benchmark::State& state) {
  measure(state, 0, [] { benchmark::DoNotOptimize(hostFiles().readSystemStat()); });
}
BENCHMARK(readSystemStat);

void readPidStat(benchmark::State& state) {
  measure(state, 0, [] { benchmark::DoNotOptimize(hostFiles().readPidStat()); });
}
BENCHMARK(readPidStat);

void readLimits(benchmark::State& state) {
  measure(state, 0, [] { benchmark::DoNotOptimize(hostFiles().readLimits()); });
}
BENCHMARK(readLimits);

void countOpenFds(benchmark::State& state) {
  measure(state, 0, [] { benchmark::DoNotOptimize(hostFiles().countOpenFds()); });
}
BENCHMARK(countOpenFds);

void processCollect(benchmark::State& state) {
  const vm::ProcessCollector collector(getpid(), "");
  std::vector<vm::Collected> out;
  measure(state, 0, [&] {
    out.clear();
    collector.collect(out);
    benchmark::DoNotOptimize(out.data());
  });
  if (out.size() != 6) state.SkipWithError("the collector did not produce six metrics");
}
BENCHMARK(processCollect);

}  // namespace

BENCHMARK_MAIN();
