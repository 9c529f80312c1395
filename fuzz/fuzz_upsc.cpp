// One upsc output through the poller's matching and conversion into fresh, registered gauges
// that start at marker values. Afterwards every gauge must be in one of three states, and the
// one an independent search of the output predicts: set (registered, holding the converted
// value of the earliest capture), withdrawn (the variable is absent: unregistered, marker kept)
// or unchanged (a status word outside the table: registered, marker kept). An output whose
// earliest status capture is exactly WAIT leaves all twelve registered with their markers.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "metrics/registry.h"
#include "poller.h"
#include "ups.h"

namespace {

using namespace voltkeeper;
using fuzz::printable;

constexpr size_t kMaxInput = 16384;

constexpr std::string_view kVariables[] = {
    "battery.charge",    "battery.packs",         "battery.voltage", "battery.voltage.nominal",
    "input.voltage",     "input.voltage.nominal", "output.voltage",  "output.voltage.nominal",
    "ups.power.nominal", "ups.temperature",       "ups.load",        "ups.status"};

constexpr std::string_view kStatusWords[] = {"CAL", "TRIM", "BOOST",  "OL",  "OB",   "OVER",
                                             "LB",  "RB",   "BYPASS", "OFF", "CHRG", "DISCHRG"};

bool isPatternSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The text the pattern captures at its earliest match: after the name, ":" and one white
// space character, everything up to the next line feed. nullopt: no match.
std::optional<std::string_view> earliestCapture(std::string_view output, std::string_view name) {
  for (size_t at = output.find(name); at != std::string_view::npos;
       at = output.find(name, at + 1)) {
    size_t colon = at + name.size();
    if (colon + 1 < output.size() && output[colon] == ':' && isPatternSpace(output[colon + 1])) {
      std::string_view value = output.substr(colon + 2);
      return value.substr(0, value.find('\n'));
    }
  }
  return std::nullopt;
}

std::optional<double> referenceStatus(std::string_view word) {
  for (size_t i = 0; i < std::size(kStatusWords); ++i) {
    if (word == kStatusWords[i]) return static_cast<double>(i);
  }
  return std::nullopt;
}

const UpsPatterns& patterns() {
  static const UpsPatterns compiled = [] {
    Result<UpsPatterns> result = compileUpsPatterns();
    if (!result) fuzz::failCheck("compileUpsPatterns()", __FILE__, __LINE__, result.error().text);
    return std::move(*result);
  }();
  return compiled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  std::string_view output(reinterpret_cast<const char*>(data), size);

  UpsGauges gauges = makeUpsGauges();
  auto inOrder = gauges.inOrder();
  metrics::Registry registry;
  FUZZ_CHECK(registerUpsGauges(gauges, registry).has_value(), "registration failed");
  // Markers that no conversion can produce from a short capture by accident.
  for (size_t i = 0; i < inOrder.size(); ++i) inOrder[i]->set(-987654.25 - static_cast<double>(i));

  applyOutput(output, upsBindings(patterns(), gauges), registry);

  auto registered = registry.collectors();
  std::optional<std::string_view> status = earliestCapture(output, kVariables[kStatusBinding]);
  if (status == "WAIT") {
    FUZZ_CHECK(registered.size() == inOrder.size(),
               "status WAIT in " + printable(output) + ": a gauge was withdrawn");
    for (size_t i = 0; i < inOrder.size(); ++i) {
      FUZZ_CHECK(
          fuzz::sameDoubleOrBothNan(inOrder[i]->value(), -987654.25 - static_cast<double>(i)),
          "status WAIT in " + printable(output) + ": " + std::string(kVariables[i]) +
              " changed to " + std::to_string(inOrder[i]->value()));
    }
    return 0;
  }
  for (size_t i = 0; i < inOrder.size(); ++i) {
    const metrics::Gauge& gauge = *inOrder[i];
    double marker = -987654.25 - static_cast<double>(i);
    bool isRegistered = std::any_of(registered.begin(), registered.end(),
                                    [&](const auto& c) { return c.get() == &gauge; });
    std::optional<std::string_view> captured = earliestCapture(output, kVariables[i]);
    std::string where = std::string(kVariables[i]) + " in " + printable(output) + ": ";

    if (!captured) {
      FUZZ_CHECK(!isRegistered, where + "no match, but the gauge is still registered");
      FUZZ_CHECK(fuzz::sameDoubleOrBothNan(gauge.value(), marker),
                 where + "withdrawn gauge changed to " + std::to_string(gauge.value()));
      continue;
    }
    FUZZ_CHECK(isRegistered, where + "matched " + printable(*captured) + ", but withdrawn");
    std::optional<double> expected;
    if (i == kStatusBinding) {
      expected = referenceStatus(*captured);
      if (!expected) expected = marker;  // an unknown word leaves the gauge as it was
    } else {
      expected = fuzz::referenceUpsValue(*captured);
    }
    FUZZ_CHECK(fuzz::sameDoubleOrBothNan(gauge.value(), *expected),
               where + "captured " + printable(*captured) + ", gauge holds " +
                   std::to_string(gauge.value()) + ", expected " + std::to_string(*expected));
  }
  return 0;
}
