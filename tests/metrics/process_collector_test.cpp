/*
 * Tests ProcessCollector, which turns a proc tree into six process metrics, against a fixture
 * tree, altered copies of it and the live /proc. Tests that change files work on a Tree copy,
 * while the others read the fixture in place. The collect helper flattens the collector's output
 * into Sample values, so tests can compare names, order and numbers directly. Activation is
 * decided at construction but the files are read at collection, so it matters whether a test
 * changes its tree before or after creating the collector.
 */
#include "metrics/process_collector.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace voltkeeper::metrics {
namespace {

namespace fs = std::filesystem;

const fs::path kTree = fs::path(VOLTKEEPER_FIXTURES) / "proc" / "tree";
constexpr int64_t kPid = 4242;

// A private copy of the fixture tree that a test may break.
class Tree {
 public:
  Tree() {
    static int serial = 0;
    // The pid separates parallel test processes, and the serial number separates trees within one
    // process, where two can exist at once.
    root_ = fs::path(::testing::TempDir()) /
            ("voltkeeper_proc_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
    // Leftovers must go first: fs::copy without an overwrite option fails on a file that already
    // exists.
    fs::remove_all(root_);
    fs::copy(kTree, root_, fs::copy_options::recursive);
  }
  ~Tree() { fs::remove_all(root_); }

  std::string root() const { return root_.string(); }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so a
  // collection that follows reads the complete text. Parent directories are not created.
  void write(const std::string& relative, const std::string& text) const {
    std::ofstream(root_ / relative, std::ios::binary | std::ios::trunc) << text;
  }
  // An empty relative path removes the whole tree, root included.
  void remove(const std::string& relative) const { fs::remove_all(root_ / relative); }

 private:
  fs::path root_;
};

struct Sample {
  std::string name;
  double value;
  bool counter;
};

// Runs one collection and checks what holds for every process metric: no labels, no timestamp, and
// a value present. An entry without a metric fails the test and is then skipped, so it is not
// dereferenced.
std::vector<Sample> collect(const Collector& collector) {
  std::vector<Collected> out;
  collector.collect(out);
  std::vector<Sample> samples;
  for (const auto& c : out) {
    EXPECT_TRUE(c.metric) << c.desc->fqName();
    if (!c.metric) continue;
    const Metric& m = *c.metric;
    EXPECT_TRUE(m.label.empty());
    EXPECT_FALSE(m.timestampMs);
    // Comparing the two flags for inequality demands exactly one of counter and gauge, which the
    // choice of value below relies on.
    EXPECT_NE(m.counter.has_value(), m.gauge.has_value()) << c.desc->fqName();
    samples.push_back(
        {c.desc->fqName(), m.counter ? *m.counter->value : *m.gauge->value, m.counter.has_value()});
  }
  return samples;
}

std::vector<std::string> names(const std::vector<Sample>& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples) out.push_back(s.name);
  return out;
}

const std::string kCpu = "process_cpu_seconds_total";
const std::string kOpen = "process_open_fds";
const std::string kMax = "process_max_fds";
const std::string kVirtual = "process_virtual_memory_bytes";
const std::string kResident = "process_resident_memory_bytes";
const std::string kStart = "process_start_time_seconds";

TEST(ProcessCollector, DescribesTheSixFamiliesInOrder) {
  struct Case {
    const char* label;
    std::string root;
    std::string ns;
    bool active;
    std::string prefix;
  } cases[] = {
      {"active, no namespace", kTree.string(), "", true, ""},
      {"active, namespace", kTree.string(), "ups", true, "ups_"},
      {"inert", (kTree / "4242" / "fd").string(), "", false, ""},
  };
  // The inert case points the root into the process's fd directory. Even then describe must yield
  // all six descriptors, since they do not depend on readable files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessCollector collector(kPid, c.ns, c.root);
    EXPECT_EQ(collector.active(), c.active);
    std::vector<const Desc*> descs;
    collector.describe(descs);
    std::vector<std::pair<std::string, std::string>> got;
    for (const Desc* d : descs) {
      // The streamed message is evaluated only when the expectation fails, so error() is
      // dereferenced only when it holds something.
      EXPECT_FALSE(d->error()) << d->error()->text;
      EXPECT_TRUE(d->constLabels().empty());
      EXPECT_TRUE(d->variableLabels().empty());
      got.emplace_back(d->fqName(), d->help());
    }
    // This order differs from the collection order: here the two descriptor counts follow the CPU
    // time, while collect puts them last.
    std::vector<std::pair<std::string, std::string>> want = {
        {c.prefix + kCpu, "Total user and system CPU time spent in seconds."},
        {c.prefix + kOpen, "Number of open file descriptors."},
        {c.prefix + kMax, "Maximum number of open file descriptors."},
        {c.prefix + kVirtual, "Virtual memory size in bytes."},
        {c.prefix + kResident, "Resident memory size in bytes."},
        {c.prefix + kStart, "Start time of the process since unix epoch in seconds."},
    };
    EXPECT_EQ(got, want);
  }
}

TEST(ProcessCollector, CollectsTheFixtureInOrder) {
  ProcessCollector collector(kPid, "", kTree.string());
  auto samples = collect(collector);
  ASSERT_EQ(names(samples),
            (std::vector<std::string>{kCpu, kVirtual, kResident, kStart, kOpen, kMax}));
  EXPECT_TRUE(samples[0].counter);
  // User and system ticks are added and divided by 100: 1801 / 100 gives 18.01 seconds.
  EXPECT_DOUBLE_EQ(samples[0].value, (1234 + 567) / 100.0);
  EXPECT_EQ(samples[1].value, 123456789.0);
  // Resident memory is counted in pages. Asking the system for the page size keeps the test valid
  // on any machine; with 4096-byte pages the result is 10240000.
  EXPECT_EQ(samples[2].value, 2500.0 * static_cast<double>(sysconf(_SC_PAGESIZE)));
  // The system's boot time plus the process's offset from it, 1797750731.65, which is why this
  // family needs both stat files.
  EXPECT_DOUBLE_EQ(samples[3].value, 1797749744 + 987.65);
  EXPECT_EQ(samples[4].value, 5.0);
  EXPECT_EQ(samples[5].value, 20000.0);
  for (const auto& s : samples) EXPECT_EQ(s.counter, s.name == kCpu) << s.name;
}

// Each failure leaves out exactly the families that depend on the failed file, for that
// collection only: the collector was active when created.
TEST(ProcessCollector, LeavesOutWhatAFailureTouches) {
  // The six leading characters push the line past kMaxProcLine whatever its value. In the case
  // that uses it, a valid btime line comes first, yet the start time must still be left out.
  const std::string longLine = "intr 1" + std::string(kMaxProcLine, '0') + "\n";
  const std::string limitsHead =
      "Limit                     Soft Limit           Hard Limit           Units     \n";
  struct Case {
    const char* label;
    std::function<void(const Tree&)> change;
    std::vector<std::string> families;
  } cases[] = {
      {"nothing broken", [](const Tree&) {}, {kCpu, kVirtual, kResident, kStart, kOpen, kMax}},
      {"root gone", [](const Tree& t) { t.remove(""); }, {}},
      {"root a file",
       [](const Tree& t) {
         // The file is opened through root() because write("") would append a trailing separator,
         // and such a path cannot be created as a regular file.
         t.remove("");
         std::ofstream(t.root()) << "x";
       },
       {}},
      {"process directory gone", [](const Tree& t) { t.remove("4242"); }, {}},
      {"process stat missing", [](const Tree& t) { t.remove("4242/stat"); }, {kOpen, kMax}},
      {"process stat truncated",
       [](const Tree& t) { t.write("4242/stat", "4242 (voltkeeper) S 1 4242 4242 0 -1 42"); },
       {kOpen, kMax}},
      {"system stat missing",
       [](const Tree& t) { t.remove("stat"); },
       {kCpu, kVirtual, kResident, kOpen, kMax}},
      {"system stat line too long",
       [&](const Tree& t) { t.write("stat", "btime 1\n" + longLine); },
       {kCpu, kVirtual, kResident, kOpen, kMax}},
      {"system stat bad cpu line",
       [](const Tree& t) { t.write("stat", "cpu 1 2 3\ncpuA 1 2 3\nbtime 5\n"); },
       {kCpu, kVirtual, kResident, kOpen, kMax}},
      {"fd directory missing",
       [](const Tree& t) { t.remove("4242/fd"); },
       {kCpu, kVirtual, kResident, kStart, kMax}},
      {"fd not a directory",
       [](const Tree& t) {
         // The directory has to go first, since a stream cannot open a directory for writing.
         t.remove("4242/fd");
         t.write("4242/fd", "");
       },
       {kCpu, kVirtual, kResident, kStart, kMax}},
      {"limits missing",
       [](const Tree& t) { t.remove("4242/limits"); },
       {kCpu, kVirtual, kResident, kStart, kOpen}},
      {"limits malformed",
       [&](const Tree& t) { t.write("4242/limits", limitsHead + "Max open files  many  x  y\n"); },
       {kCpu, kVirtual, kResident, kStart, kOpen}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Tree tree;
    ProcessCollector collector(kPid, "", tree.root());
    ASSERT_TRUE(collector.active());
    // The change must come after construction. Made earlier, some of these changes would leave the
    // collector inert, and the families of the unaffected files would be missing too.
    c.change(tree);
    EXPECT_EQ(names(collect(collector)), c.families);
  }
}

TEST(ProcessCollector, ReportsUnlimitedOpenFilesAsMinusOne) {
  Tree tree;
  tree.write("4242/limits",
             "Limit                     Soft Limit           Hard Limit           Units     \n"
             "Max open files            unlimited            unlimited            files     \n");
  ProcessCollector collector(kPid, "", tree.root());
  auto samples = collect(collector);
  // Stops the test here if a family is missing, because the lines below index the last sample.
  ASSERT_EQ(samples.size(), 6u);
  EXPECT_EQ(samples[5].name, kMax);
  EXPECT_EQ(samples[5].value, -1.0);
}

TEST(ProcessCollector, StaysInertWhenTheActivationTestFails) {
  struct Case {
    const char* label;
    std::function<void(const Tree&)> breakIt;
  } cases[] = {
      {"no root", [](const Tree& t) { t.remove(""); }},
      {"no system stat", [](const Tree& t) { t.remove("stat"); }},
      {"system stat line too long",
       [](const Tree& t) { t.write("stat", "intr 1" + std::string(kMaxProcLine, '0') + "\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Tree tree;
    c.breakIt(tree);
    ProcessCollector collector(kPid, "", tree.root());
    EXPECT_FALSE(collector.active());
    EXPECT_TRUE(collect(collector).empty());
    std::vector<const Desc*> descs;
    collector.describe(descs);
    EXPECT_EQ(descs.size(), 6u);

    // Repairing the tree later does not wake it.
    Tree repaired;
    // The good copy goes to the very path the collector was given, so a changed path cannot
    // explain why it stays inert.
    fs::remove_all(tree.root());
    fs::copy(repaired.root(), tree.root(), fs::copy_options::recursive);
    EXPECT_TRUE(collect(collector).empty());
    // A new collector on the same path is active, which shows that the repair worked and that the
    // old one keeps its decision from construction.
    EXPECT_TRUE(ProcessCollector(kPid, "", tree.root()).active());
  }
}

TEST(ProcessCollector, ReadsTheLiveProcessPlausibly) {
  ProcessCollector collector(getpid(), "", "/proc");
  ASSERT_TRUE(collector.active());
  auto samples = collect(collector);
  // Counted independently, after the collection, with the listing's own descriptor.
  double listed = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++listed;
  ASSERT_EQ(names(samples),
            (std::vector<std::string>{kCpu, kVirtual, kResident, kStart, kOpen, kMax}));

  // Both times come from ticks of 1/100 second, so 18.01 passes and 18.015 does not. Near 1.8e11,
  // the size of a start time in hundredths, doubles lie about 3e-5 apart, so the tolerance of 1e-3
  // absorbs rounding.
  auto isHundredth = [](double v) { return std::abs(v * 100 - std::round(v * 100)) < 1e-3; };
  EXPECT_GE(samples[0].value, 0.0);
  EXPECT_TRUE(isHundredth(samples[0].value)) << samples[0].value;
  EXPECT_GT(samples[1].value, samples[2].value);
  EXPECT_GT(samples[2].value, 0.0);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time must lie between an hour ago and now, with one second of slack for rounding.
  EXPECT_LE(samples[3].value, now + 1);
  EXPECT_GT(samples[3].value, now - 3600);
  EXPECT_TRUE(isHundredth(samples[3].value)) << samples[3].value;

  // Equality requires that the process's descriptors stay the same between the collection and the
  // count above.
  EXPECT_EQ(samples[4].value, listed);

  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // An unlimited soft limit is expected as -1, the same convention as for the word "unlimited" in
  // the limits file.
  const double soft = limit.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(limit.rlim_cur);
  EXPECT_EQ(samples[5].value, soft);
}

// Overlapping scrapes collect the same collector at once; each must see whole, equal results.
TEST(ProcessCollector, CollectsConcurrently) {
  ProcessCollector collector(kPid, "", kTree.string());
  const auto want = collect(collector);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  // Each thread writes only its own element, so the counts need no lock.
  std::vector<int> mismatches(kThreads, 0);
  {
    // The jthread destructors join at the end of this block, so every count is final before it is
    // compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          std::vector<Collected> out;
          collector.collect(out);
          bool same = out.size() == want.size();
          // The size check guards the index into want, and the loop stops at the first difference,
          // so a round adds at most one mismatch.
          for (size_t k = 0; same && k < out.size(); ++k) {
            const Metric& m = *out[k].metric;
            same = out[k].desc->fqName() == want[k].name &&
                   (m.counter ? *m.counter->value : *m.gauge->value) == want[k].value;
          }
          if (!same) ++mismatches[static_cast<size_t>(t)];
        }
      });
    }
  }
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace voltkeeper::metrics
