#pragma once
// The readings beyond the twelve, turned on by VOLTKEEPER_EXTRA_READINGS=1: one 0/1 series per
// ups.status flag, eight optional gauges, the UPS's identity as ups_info and the build as
// voltkeeper_build_info. All of them come from the upsc output the poller already has; nothing
// here runs a program or touches a socket.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/collector.h"
#include "metrics/desc.h"
#include "metrics/model.h"

namespace voltkeeper {

// The environment variable and the one value that turns the readings on.
inline constexpr const char* kExtraReadingsVariable = "VOLTKEEPER_EXTRA_READINGS";

// Whether the variable's value (nullptr when unset) turns the readings on: exactly "1". Every
// other value, "0", "yes" and the empty string among them, leaves them off.
bool extraReadingsEnabled(const char* value);

// The flags exported as ups_status_flag, one series each.
inline constexpr std::array<std::string_view, 16> kStatusFlags = {
    "OL",  "OB",  "LB",   "HB",   "RB",    "CHRG", "DISCHRG", "BYPASS",
    "CAL", "OFF", "OVER", "TRIM", "BOOST", "FSD",  "ALARM",   "TEST"};

// The optional gauges: family name, help text and the upsc variable each reads.
struct OptionalReading {
  const char* name;
  const char* help;
  std::string_view variable;
};
inline constexpr std::array<OptionalReading, 8> kOptionalReadings = {{
    {"battery_runtime_seconds", "Remaining battery runtime (seconds)", "battery.runtime"},
    {"battery_runtime_low_seconds",
     "Remaining battery runtime under which the UPS reports a low battery (seconds)",
     "battery.runtime.low"},
    {"battery_charge_low", "Battery charge under which the UPS reports a low battery (percent)",
     "battery.charge.low"},
    {"battery_charge_warning", "Battery charge under which the UPS warns (percent)",
     "battery.charge.warning"},
    {"input_frequency_hertz", "Current input frequency (hertz)", "input.frequency"},
    {"output_frequency_hertz", "Current output frequency (hertz)", "output.frequency"},
    {"ups_realpower_watts", "Current real power drawn by the load (watts)", "ups.realpower"},
    {"ups_realpower_nominal_watts", "Nominal real power of the UPS (watts)",
     "ups.realpower.nominal"},
}};

// What one upsc output says beyond the twelve.
struct ExtraReadings {
  // One entry per kStatusFlags entry; nothing while ups.status is absent.
  std::optional<std::array<bool, 16>> flags;
  // One entry per kOptionalReadings entry; empty where the UPS does not report the variable.
  std::array<std::optional<double>, 8> values;
  // ups_info's labels in order ups_name, mfr, model, serial, driver, driver_version, each value
  // valid UTF-8 of at most 256 bytes; a label whose variable is absent is left out.
  std::vector<std::pair<std::string, std::string>> info;
};

// Reads one upsc output ("name: value" lines; the first line of a name counts). Returns nothing
// for an output whose ups.status is exactly "WAIT", which upsd gives while its driver has not
// delivered data and which changes nothing. upsName is the -ups value, ups_info's ups_name.
std::optional<ExtraReadings> parseExtraReadings(std::string_view upscOutput,
                                                std::string_view upsName);

// The collector of ups_status_flag, the eight optional gauges and ups_info. Exports nothing
// until the first reading is stored. store is for the poller's thread; describe and collect may
// run on any thread, also while a store runs.
class ExtraReadingsCollector final : public metrics::Collector {
 public:
  explicit ExtraReadingsCollector(std::string upsName);

  // Parses one upsc output and stores its readings; a WAIT answer leaves the last ones.
  void apply(std::string_view upscOutput);
  void store(const ExtraReadings& readings);

  void describe(std::vector<const metrics::Desc*>& out) const override;
  void collect(std::vector<metrics::Collected>& out) const override;

 private:
  std::string upsName_;
  metrics::Desc flagDesc_;
  std::vector<metrics::Desc> valueDescs_;
  std::array<size_t, kStatusFlags.size()> flagOrder_;
  metrics::Desc infoDesc_;
  mutable std::mutex mutex_;
  // The metrics of the last stored reading, ready to copy out.
  std::vector<std::pair<const metrics::Desc*, metrics::Metric>> current_;
};

// voltkeeper_build_info{version,revision} = 1.
class BuildInfoCollector final : public metrics::Collector {
 public:
  BuildInfoCollector(std::string version, std::string revision);

  void describe(std::vector<const metrics::Desc*>& out) const override;
  void collect(std::vector<metrics::Collected>& out) const override;

 private:
  metrics::Desc desc_;
  metrics::Metric metric_;
};

// The version (debian/changelog's top entry) and the commit the build was made from, as the
// build passed them in; "unknown" for a commit it did not know.
std::string_view buildVersion();
std::string_view buildRevision();

}  // namespace voltkeeper
