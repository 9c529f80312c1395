/*
 * Tests how collectors enter and leave a registry and what gathering makes of them, with real
 * gauges and with a stub that only announces descriptors. A registration is accepted or refused by
 * the descriptors a collector announces; withdrawal looks for the same identities, and gathering
 * turns the collected metrics into families. Most tests use a registry of their own, so names can
 * be reused between them. The last test runs withdrawals against concurrent readers and relies on
 * shared ownership to keep collectors alive.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/gauge.h"

namespace voltkeeper::metrics {
namespace {

// A collector announcing the given descriptors and collecting nothing.
class DescCollector final : public Collector {
 public:
  explicit DescCollector(std::vector<Desc> descs) : descs_(std::move(descs)) {}
  void describe(std::vector<const Desc*>& out) const override {
    // The pointers lead into descs_, so they hold only as long as this collector lives. The vector
    // is never changed after construction, which keeps them valid until then.
    for (const Desc& desc : descs_) out.push_back(&desc);
  }
  void collect(std::vector<Collected>&) const override {}

 private:
  std::vector<Desc> descs_;
};

// Lists the descriptor names in registration order, one entry per descriptor. Two collectors that
// share a name show up twice, so a test can see that both are still there.
std::vector<std::string> names(const Registry& registry) {
  std::vector<std::string> out;
  for (const auto& collector : registry.collectors()) {
    std::vector<const Desc*> descs;
    collector->describe(descs);
    for (const Desc* desc : descs) out.push_back(desc->fqName());
  }
  return out;
}

TEST(Gauge, CollectsItsCurrentValueUnderItsDescriptor) {
  Gauge gauge("ups_load", "Current UPS load (percent)");
  std::vector<const Desc*> descs;
  gauge.describe(descs);
  ASSERT_EQ(descs.size(), 1u);
  // Compares addresses: the gauge has to hand out its own descriptor, not an equal copy, and the
  // collected metric below must refer to that same object.
  EXPECT_EQ(descs[0], &gauge.desc());

  const double values[] = {0, 23.5, -0.0, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (double value : values) {
    gauge.set(value);
    std::vector<Collected> out;
    gauge.collect(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].desc, &gauge.desc());
    // Checks each link of the chain before the next lines dereference it, since a missing metric
    // would otherwise crash the test instead of failing it.
    ASSERT_TRUE(out[0].metric && out[0].metric->gauge && out[0].metric->gauge->value);
    // Compares bit patterns because == is wrong for two of the values: NaN never equals itself,
    // and -0.0 equals 0 although the sign should survive.
    EXPECT_EQ(std::bit_cast<uint64_t>(*out[0].metric->gauge->value),
              std::bit_cast<uint64_t>(value));
    EXPECT_TRUE(out[0].metric->label.empty());
    EXPECT_FALSE(out[0].metric->counter || out[0].metric->untyped || out[0].metric->timestampMs);
  }
}

// Identity is the metric name plus the constant label values. Help text and label names do not
// make a descriptor different, so {release="1"} collides with the registered {version="1"}, while
// {version="2"} was accepted above it.
TEST(Registry, RegistersInOrderAndRefusesConflicts) {
  Registry registry;
  auto load = std::make_shared<Gauge>("ups_load", "Load");
  auto labelled =
      std::make_shared<DescCollector>(std::vector<Desc>{Desc("info", "Info", {{"version", "1"}})});
  ASSERT_TRUE(registry.registerCollector(load));
  ASSERT_TRUE(registry.registerCollector(labelled));
  // Same name, other constant label value: a different identity.
  ASSERT_TRUE(registry.registerCollector(std::make_shared<DescCollector>(
      std::vector<Desc>{Desc("info", "Info", {{"version", "2"}})})));

  struct Case {
    const char* label;
    std::shared_ptr<Collector> collector;
    // The full text of the refusal. Registering the same collector again gets a message of its
    // own, even though its descriptor would also collide with the registered one.
    std::string error;
  } cases[] = {
      {"invalid name", std::make_shared<Gauge>("ups-load", "Load"),
       "descriptor Desc{fqName: \"ups-load\", help: \"Load\", constLabels: {}, variableLabels: []} "
       "is invalid: \"ups-load\" is not a valid metric name"},
      {"empty help", std::make_shared<Gauge>("ups_temp", ""),
       "descriptor Desc{fqName: \"ups_temp\", help: \"\", constLabels: {}, variableLabels: []} "
       "is invalid: empty help string for metric \"ups_temp\""},
      {"same name, other help", std::make_shared<Gauge>("ups_load", "Other"),
       "descriptor Desc{fqName: \"ups_load\", help: \"Other\", constLabels: {}, variableLabels: "
       "[]} "
       "has the name and constant label values of a registered descriptor"},
      {"same constant label value under another label name",
       std::make_shared<DescCollector>(std::vector<Desc>{Desc("info", "Info", {{"release", "1"}})}),
       "descriptor Desc{fqName: \"info\", help: \"Info\", constLabels: {release=\"1\"}, "
       "variableLabels: []} has the name and constant label values of a registered descriptor"},
      {"one of several descriptors collides",
       std::make_shared<DescCollector>(
           std::vector<Desc>{Desc("fresh_one", "h"), Desc("ups_load", "h")}),
       "descriptor Desc{fqName: \"ups_load\", help: \"h\", constLabels: {}, variableLabels: []} "
       "has the name and constant label values of a registered descriptor"},
      {"announced twice",
       std::make_shared<DescCollector>(std::vector<Desc>{Desc("twice", "h"), Desc("twice", "h2")}),
       "descriptor Desc{fqName: \"twice\", help: \"h\", constLabels: {}, variableLabels: []} "
       "is announced twice by the same collector"},
      {"same collector again", load, "collector is already registered"},
      {"null", nullptr, "cannot register a null collector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Result<void> result = registry.registerCollector(c.collector);
    // The error may only be read from a failed result, so an unexpected success ends the test
    // here.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
    // A refusal must leave the registry as it was. This matters most for the collector whose first
    // descriptor, fresh_one, is acceptable and whose second collides: neither may stay behind.
    EXPECT_EQ(names(registry), (std::vector<std::string>{"ups_load", "info", "info"}));
  }
}

TEST(Registry, UnregistersByIdentityOnce) {
  Registry registry;
  auto charge = std::make_shared<Gauge>("battery_charge", "Charge");
  auto load = std::make_shared<Gauge>("ups_load", "Load");
  auto multi = std::make_shared<DescCollector>(std::vector<Desc>{Desc("a", "h"), Desc("b", "h")});
  // Announces nothing, so it has no identity to compare and can be found only by being the same
  // object.
  auto silent = std::make_shared<DescCollector>(std::vector<Desc>{});
  for (const auto& c : std::vector<std::shared_ptr<Collector>>{charge, load, multi, silent}) {
    ASSERT_TRUE(registry.registerCollector(c));
  }

  // A temporary serves as the search key. It is never registered itself; what counts is whether a
  // registered collector has its identities.
  EXPECT_FALSE(registry.unregister(Gauge("never_registered", "h")));
  // A subset of a collector's identities is not that collector.
  EXPECT_FALSE(registry.unregister(DescCollector({Desc("a", "h")})));
  EXPECT_TRUE(registry.unregister(*charge));
  // The first withdrawal removed the entry, so a repeated one reports false and changes nothing.
  EXPECT_FALSE(registry.unregister(*charge));
  // Another object with the same identity finds the registered one.
  EXPECT_TRUE(registry.unregister(Gauge("ups_load", "whatever help")));
  // Finds multi although the order is reversed and the help texts differ: the set {a, b} is the
  // same. The single descriptor a was not enough before.
  EXPECT_TRUE(registry.unregister(DescCollector({Desc("b", "x"), Desc("a", "y")})));
  // Without descriptors a collector is found only as itself.
  EXPECT_FALSE(registry.unregister(DescCollector({})));
  // Of the four collectors registered, charge, load and multi are gone and silent is left.
  EXPECT_EQ(registry.collectors().size(), 1u);
  EXPECT_TRUE(registry.unregister(*silent));
  EXPECT_TRUE(registry.collectors().empty());

  // A withdrawn gauge keeps working and can be registered again.
  charge->set(7);
  EXPECT_EQ(charge->value(), 7);
  // Registration succeeds only if the withdrawal also released the identity, not just the list
  // entry.
  EXPECT_TRUE(registry.registerCollector(charge));
}

// The gauges are registered as ups_temp, battery_charge and expected back in name order, so the
// indexes below do not follow registration.
TEST(Registry, GathersRegisteredGaugesAsGaugeFamilies) {
  Registry registry;
  auto temp = std::make_shared<Gauge>("ups_temp", "UPS Temperature (degrees C)");
  auto charge = std::make_shared<Gauge>("battery_charge", "Current battery charge (percent)");
  ASSERT_TRUE(registry.registerCollector(temp));
  ASSERT_TRUE(registry.registerCollector(charge));
  temp->set(30.5);

  Gathered gathered = registry.gather();
  EXPECT_FALSE(gathered.error);
  ASSERT_EQ(gathered.families.size(), 2u);
  EXPECT_EQ(gathered.families[0].name, "battery_charge");
  EXPECT_EQ(gathered.families[1].name, "ups_temp");
  EXPECT_EQ(gathered.families[1].help, "UPS Temperature (degrees C)");
  EXPECT_EQ(gathered.families[1].type, MetricType::kGauge);
  ASSERT_EQ(gathered.families[1].metric.size(), 1u);
  EXPECT_EQ(gathered.families[1].metric[0].gauge->value, 30.5);

  EXPECT_TRUE(registry.unregister(*charge));
  // A new gather reflects the current list; the result taken before the withdrawal is a value of
  // its own and is replaced here.
  gathered = registry.gather();
  ASSERT_EQ(gathered.families.size(), 1u);
  EXPECT_EQ(gathered.families[0].name, "ups_temp");
}

// Compares the addresses from two calls, since code that registers and code that gathers must
// reach the same object.
TEST(Registry, DefaultRegistryIsOneObject) { EXPECT_EQ(&defaultRegistry(), &defaultRegistry()); }

// Withdrawals, as the poller makes them, while other threads copy the list, collect from the
// copies and gather, and the withdrawing thread keeps setting values.
TEST(Registry, WithdrawalsRaceCleanlyWithGathering) {
  constexpr int kGauges = 64;
  Registry registry;
  std::vector<std::shared_ptr<Gauge>> gauges;
  for (int i = 0; i < kGauges; ++i) {
    // Each gauge needs its own name, g0 to g63, or the registration would be refused as a
    // conflict.
    gauges.push_back(std::make_shared<Gauge>("g" + std::to_string(i), "h"));
    ASSERT_TRUE(registry.registerCollector(gauges.back()));
  }

  std::atomic<bool> done{false};
  // Readers count problems in an atomic that is checked once after they have been joined.
  std::atomic<int> violations{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // The size each reader saw last. Nothing is registered while the threads run, so a later
      // copy can be equal or shorter but never longer.
      size_t last = kGauges;
      while (!done.load()) {
        // The copy shares ownership of its collectors. A gauge withdrawn right after this line,
        // and dropped by the poller, stays alive until the reader is finished with it.
        auto copy = registry.collectors();
        if (copy.size() > last) ++violations;
        last = copy.size();
        std::vector<Collected> out;
        for (const auto& collector : copy) collector->collect(out);
        // A gauge adds exactly one entry, so the totals must match even when some gauges in the
        // copy have been withdrawn in the meantime.
        if (out.size() != copy.size()) ++violations;
        Gathered gathered = registry.gather();
        // Gathering looks at the registry again, later than the copy, so fewer families are normal
        // and more are not. With distinct names one gauge gives at most one family.
        if (gathered.error || gathered.families.size() > last) ++violations;
      }
    });
  }
  std::thread poller([&] {
    for (int i = 0; i < kGauges; ++i) {
      // Sets a value while readers may be collecting the same gauge, which puts the gauge itself
      // under concurrent use as well as the list.
      gauges[static_cast<size_t>(i)]->set(i);
      EXPECT_TRUE(registry.unregister(*gauges[static_cast<size_t>(i)]));
      std::this_thread::yield();
    }
    // The copies may hold the last references; drop ours while the readers still run.
    gauges.clear();
  });
  // The order matters: the readers loop until done is set, so joining them first would never
  // return, and setting done earlier would end them before the withdrawals are over.
  poller.join();
  done = true;
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(violations.load(), 0);
  EXPECT_TRUE(registry.collectors().empty());
}

}  // namespace
}  // namespace voltkeeper::metrics
