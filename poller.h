#pragma once
// The upsc poller: runs upsc, searches its output for the twelve UPS variables and sets or
// withdraws the matching gauges, then pauses and repeats. One thread runs it; it is the only
// writer of the gauges and the only caller of withdrawal.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "metrics/gauge.h"
#include "metrics/registry.h"

namespace voltkeeper {

// One variable: the pattern whose first group captures its value, and the gauge it feeds.
struct Binding {
  const RE2* pattern;
  metrics::Gauge* gauge;
};

// Bindings 0 to 10 carry numbers; binding 11 is the status, whose word maps to a code.
using Bindings = std::array<Binding, 12>;
inline constexpr size_t kStatusBinding = 11;

inline constexpr std::chrono::nanoseconds kPollPeriod = std::chrono::seconds(5);

// The value of a captured text: the nearest double to a decimal number (optional sign, digits
// with at most one point, optional exponent), an infinity for inf or infinity with an optional
// sign, not-a-number for nan (words in any case), 0 for any other text. Out-of-range numbers
// become an infinity or the nearest denormal or zero, with their sign.
double parseValue(std::string_view text);

// The code of a status word ("CAL" 0 to "DISCHRG" 11, whole and case-sensitive), or nothing.
std::optional<double> statusCode(std::string_view word);

// Applies one upsc output: each number binding whose pattern matches (earliest match) sets its
// gauge to the captured value, the status binding sets its gauge to a known word's code and
// leaves it for an unknown one, and every binding that does not match withdraws its gauge from
// registry. An output whose captured status is exactly "WAIT" changes nothing: upsd answers so,
// with no other variable, while its driver has not delivered data yet (for about two seconds
// after the driver or upsd starts), and those variables are not really missing.
void applyOutput(std::string_view upsOutput, const Bindings& bindings, metrics::Registry& registry);

// Called with each upsc output just before applyOutput, on the poller's thread.
using OutputReader = std::function<void(std::string_view upsOutput)>;

// Runs cycles until stop is requested (the service never requests it): run upscBinary with
// upsArg under runChild's limits, hand the output to alsoRead if given, applyOutput, pause for
// period. A failed run (a limit passed among them) ends the process through logFatal with the
// run's error text; memory that runs out anywhere in a cycle ends it with "out of memory".
void runPoller(const std::string& upscBinary, const std::string& upsArg, const Bindings& bindings,
               metrics::Registry& registry, std::chrono::nanoseconds period = kPollPeriod,
               std::stop_token stop = {}, const OutputReader& alsoRead = {});

}  // namespace voltkeeper
