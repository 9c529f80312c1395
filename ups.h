#pragma once
// The twelve UPS gauges, the poller's twelve patterns and recordMetrics, which registers the
// gauges and starts the upsc poller.

#include <memory>
#include <string>

#include <re2/re2.h>

#include "metrics/gauge.h"
#include "metrics/registry.h"
#include "metrics/result.h"
#include "poller.h"

namespace voltkeeper {

// The gauges, each registered but absent from every exposition until the poller sets it.
// Members in registration order.
struct UpsGauges {
  std::shared_ptr<metrics::Gauge> batteryCharge;
  std::shared_ptr<metrics::Gauge> batteryPacks;
  std::shared_ptr<metrics::Gauge> batteryVoltage;
  std::shared_ptr<metrics::Gauge> batteryVoltageNominal;
  std::shared_ptr<metrics::Gauge> inputVoltage;
  std::shared_ptr<metrics::Gauge> inputVoltageNominal;
  std::shared_ptr<metrics::Gauge> outputVoltage;
  std::shared_ptr<metrics::Gauge> outputVoltageNominal;
  std::shared_ptr<metrics::Gauge> upsPowerNominal;
  std::shared_ptr<metrics::Gauge> upsTemp;
  std::shared_ptr<metrics::Gauge> upsLoad;
  std::shared_ptr<metrics::Gauge> upsStatus;

  // The twelve in registration order.
  std::array<std::shared_ptr<metrics::Gauge>, 12> inOrder() const;
};

// The compiled patterns, shared read-only by the poller. Members in binding order.
struct UpsPatterns {
  std::unique_ptr<const RE2> batteryChargeRegex;
  std::unique_ptr<const RE2> batteryPacksRegex;
  std::unique_ptr<const RE2> batteryVoltageRegex;
  std::unique_ptr<const RE2> batteryVoltageNominalRegex;
  std::unique_ptr<const RE2> inputVoltageRegex;
  std::unique_ptr<const RE2> inputVoltageNominalRegex;
  std::unique_ptr<const RE2> outputVoltageRegex;
  std::unique_ptr<const RE2> outputVoltageNominalRegex;
  std::unique_ptr<const RE2> upsPowerNominalRegex;
  std::unique_ptr<const RE2> upsTempRegex;
  std::unique_ptr<const RE2> upsLoadRegex;
  std::unique_ptr<const RE2> upsStatusRegex;
};

// A fresh set of the twelve gauges, none set yet, not registered anywhere.
UpsGauges makeUpsGauges();

// Compiles the twelve patterns. Fails, naming the pattern and RE2's reason, if one does not
// compile.
[[nodiscard]] Result<UpsPatterns> compileUpsPatterns();

// Pairs each pattern with its gauge. Both sets must outlive the result.
Bindings upsBindings(const UpsPatterns& patterns, const UpsGauges& gauges);

// Registers the twelve gauges in registry, one call each in registration order; stops at the
// first failure and returns it.
[[nodiscard]] Result<void> registerUpsGauges(const UpsGauges& gauges, metrics::Registry& registry);

// Compiles the process's patterns, then creates its twelve gauges, none set yet. Called once
// while the process prepares, before the command line is read; a pattern that fails to compile
// aborts the process.
void prepareUpsMetrics();

// The process's gauges and patterns, as prepareUpsMetrics made them.
const UpsGauges& upsGauges();
const UpsPatterns& upsPatterns();

// Whether VOLTKEEPER_EXTRA_READINGS in the process's environment turns the extra readings on
// (extraReadingsEnabled). Read from the environment only, so that the command line and its
// usage text stay as they are; the units pass /etc/default/voltkeeper and the instance files on.
bool extraReadingsFromEnvironment();

// Registers the process's twelve gauges in the default registry, with extraReadings also the
// collectors of extra_readings.h, then starts the upsc poller with the same two values on a
// thread of its own and returns. A failed registration is a programming error: it is written to
// standard error and the process aborts.
void recordMetrics(const std::string& upscBinary, const std::string& upsArg,
                   bool extraReadings = false);

}  // namespace voltkeeper
