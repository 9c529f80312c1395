#include "ups.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "extra_readings.h"
#include "metrics/tasks.h"

namespace voltkeeper {

namespace {

// Absent until a poll sets it: before the first poll of a start there is no reading to show.
std::shared_ptr<metrics::Gauge> gauge(const char* name, const char* help) {
  return std::make_shared<metrics::Gauge>(name, help, metrics::Gauge::Start::kAbsent);
}

[[nodiscard]] Result<void> compile(std::unique_ptr<const RE2>& out, const char* pattern) {
  // Quiet: RE2 must not write to the service's standard error. Latin-1: every byte is one
  // character, so "(.*)" captures all bytes up to the next line feed even where the output
  // is not valid UTF-8; the patterns themselves are ASCII and match as they would in UTF-8.
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingLatin1);
  auto re = std::make_unique<const RE2>(pattern, options);
  if (!re->ok()) return fail("pattern ", pattern, " does not compile: ", re->error());
  out = std::move(re);
  return {};
}

[[noreturn]] void abortWith(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

// The process's sets. Never destroyed: the poller thread uses them until the process ends,
// also while it exits.
UpsGauges* processGauges = nullptr;
UpsPatterns* processPatterns = nullptr;

}  // namespace

std::array<std::shared_ptr<metrics::Gauge>, 12> UpsGauges::inOrder() const {
  return {batteryCharge,   batteryPacks,
          batteryVoltage,  batteryVoltageNominal,
          inputVoltage,    inputVoltageNominal,
          outputVoltage,   outputVoltageNominal,
          upsPowerNominal, upsTemp,
          upsLoad,         upsStatus};
}

UpsGauges makeUpsGauges() {
  UpsGauges g;
  g.batteryCharge = gauge("battery_charge", "Current battery charge (percent)");
  g.batteryPacks = gauge("battery_pack", "Number of battery packs on the UPS");
  g.batteryVoltage = gauge("battery_voltage", "Current battery voltage");
  g.batteryVoltageNominal = gauge("battery_voltage_nominal", "Nominal battery voltage");
  g.inputVoltage = gauge("input_voltage", "Current input voltage");
  g.inputVoltageNominal = gauge("input_voltage_nominal", "Nominal input voltage");
  g.outputVoltage = gauge("output_voltage", "Current output voltage");
  g.outputVoltageNominal = gauge("output_voltage_nominal", "Nominal output voltage");
  g.upsPowerNominal = gauge("ups_power_nominal", "Nominal ups power");
  g.upsTemp = gauge("ups_temp", "UPS Temperature (degrees C)");
  g.upsLoad = gauge("ups_load", "Current UPS load (percent)");
  g.upsStatus = gauge("ups_status",
                      "Current UPS Status (0=Calibration, 1=SmartTrim, 2=SmartBoost, 3=Online, "
                      "4=OnBattery, 5=Overloaded, 6=LowBattery, 7=ReplaceBattery, 8=OnBypass, "
                      "9=Off, 10=Charging, 11=Discharging)");
  return g;
}

Result<UpsPatterns> compileUpsPatterns() {
  UpsPatterns p;
  const std::pair<std::unique_ptr<const RE2>*, const char*> table[] = {
      {&p.batteryChargeRegex, R"((?:battery[.]charge:(?:\s)(.*)))"},
      {&p.batteryPacksRegex, R"((?:battery[.]packs:(?:\s)(.*)))"},
      {&p.batteryVoltageRegex, R"((?:battery[.]voltage:(?:\s)(.*)))"},
      {&p.batteryVoltageNominalRegex, R"((?:battery[.]voltage[.]nominal:(?:\s)(.*)))"},
      {&p.inputVoltageRegex, R"((?:input[.]voltage:(?:\s)(.*)))"},
      {&p.inputVoltageNominalRegex, R"((?:input[.]voltage[.]nominal:(?:\s)(.*)))"},
      {&p.outputVoltageRegex, R"((?:output[.]voltage:(?:\s)(.*)))"},
      {&p.outputVoltageNominalRegex, R"((?:output[.]voltage[.]nominal:(?:\s)(.*)))"},
      {&p.upsPowerNominalRegex, R"((?:ups[.]power[.]nominal:(?:\s)(.*)))"},
      {&p.upsTempRegex, R"((?:ups[.]temperature:(?:\s)(.*)))"},
      {&p.upsLoadRegex, R"((?:ups[.]load:(?:\s)(.*)))"},
      {&p.upsStatusRegex, R"((?:ups[.]status:(?:\s)(.*)))"},
  };
  for (const auto& [slot, pattern] : table) {
    if (Result<void> compiled = compile(*slot, pattern); !compiled) {
      return std::unexpected(compiled.error());
    }
  }
  return p;
}

Bindings upsBindings(const UpsPatterns& p, const UpsGauges& g) {
  return {{
      {p.batteryChargeRegex.get(), g.batteryCharge.get()},
      {p.batteryPacksRegex.get(), g.batteryPacks.get()},
      {p.batteryVoltageRegex.get(), g.batteryVoltage.get()},
      {p.batteryVoltageNominalRegex.get(), g.batteryVoltageNominal.get()},
      {p.inputVoltageRegex.get(), g.inputVoltage.get()},
      {p.inputVoltageNominalRegex.get(), g.inputVoltageNominal.get()},
      {p.outputVoltageRegex.get(), g.outputVoltage.get()},
      {p.outputVoltageNominalRegex.get(), g.outputVoltageNominal.get()},
      {p.upsPowerNominalRegex.get(), g.upsPowerNominal.get()},
      {p.upsTempRegex.get(), g.upsTemp.get()},
      {p.upsLoadRegex.get(), g.upsLoad.get()},
      {p.upsStatusRegex.get(), g.upsStatus.get()},
  }};
}

Result<void> registerUpsGauges(const UpsGauges& gauges, metrics::Registry& registry) {
  for (const auto& g : gauges.inOrder()) {
    if (Result<void> registered = registry.registerCollector(g); !registered) {
      return fail("register ", g->desc().fqName(), ": ", registered.error().text);
    }
  }
  return {};
}

void prepareUpsMetrics() {
  Result<UpsPatterns> patterns = compileUpsPatterns();
  if (!patterns) abortWith(patterns.error().text);
  processPatterns = new UpsPatterns(std::move(*patterns));
  processGauges = new UpsGauges(makeUpsGauges());
}

const UpsGauges& upsGauges() { return *processGauges; }
const UpsPatterns& upsPatterns() { return *processPatterns; }

bool extraReadingsFromEnvironment() {
  return extraReadingsEnabled(std::getenv(kExtraReadingsVariable));
}

void recordMetrics(const std::string& upscBinary, const std::string& upsArg, bool extraReadings) {
  metrics::Registry& registry = metrics::defaultRegistry();
  if (Result<void> registered = registerUpsGauges(upsGauges(), registry); !registered) {
    abortWith(registered.error().text);
  }
  OutputReader alsoRead;
  if (extraReadings) {
    auto extra = std::make_shared<ExtraReadingsCollector>(upsArg);
    auto build = std::make_shared<BuildInfoCollector>(std::string(buildVersion()),
                                                      std::string(buildRevision()));
    for (const std::shared_ptr<metrics::Collector>& collector :
         {std::shared_ptr<metrics::Collector>(extra), std::shared_ptr<metrics::Collector>(build)}) {
      if (Result<void> registered = registry.registerCollector(collector); !registered) {
        abortWith("register the extra readings: " + registered.error().text);
      }
    }
    alsoRead = [extra](std::string_view upsOutput) { extra->apply(upsOutput); };
  }
  // The thread runs for the life of the process and is never joined: the process ends by
  // the poller's fatal exit, by the server returning, or by a signal.
  std::jthread([upscBinary, upsArg, bindings = upsBindings(upsPatterns(), upsGauges()),
                alsoRead = std::move(alsoRead)] {
    metrics::TaskScope task;
    runPoller(upscBinary, upsArg, bindings, metrics::defaultRegistry(), kPollPeriod, {}, alsoRead);
  }).detach();
}

}  // namespace voltkeeper
