#include "poller.h"

#include <charconv>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>

#include "child.h"
#include "log/logger.h"

namespace voltkeeper {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

// The shape of a decimal number after its sign; when it fits, whether its magnitude is at
// least 1, which decides an out-of-range conversion between overflow and underflow.
struct DecimalShape {
  bool valid = false;
  bool atLeastOne = false;
};

DecimalShape inspectDecimal(std::string_view text) {
  size_t i = 0;
  long long digits = 0;
  long long integerDigits = 0;
  long long firstNonZero = -1;  // index among all digits
  bool seenPoint = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (seenPoint) return {};
      seenPoint = true;
      continue;
    }
    if (!isDigit(c)) break;
    if (c != '0' && firstNonZero < 0) firstNonZero = digits;
    ++digits;
    if (!seenPoint) ++integerDigits;
  }
  if (digits == 0) return {};
  long long exponent = 0;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return {};
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return {};
    for (; i < text.size(); ++i) {
      if (!isDigit(text[i])) return {};
      // Saturate far beyond any digit count an output can hold: the sign of power plus
      // exponent stays right, and from_chars reports such values out of range anyway.
      if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The power of ten of the first non-zero digit, e.g. 2 for "123", -2 for "0.05".
  long long power = integerDigits - 1 - firstNonZero;
  return {true, firstNonZero >= 0 && power + exponent >= 0};
}

}  // namespace

double parseValue(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
    return negative ? -kInf : kInf;
  }
  // Only the bare word: a sign is allowed on the infinities alone.
  if (equalsIgnoringCase(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  DecimalShape shape = inspectDecimal(body);
  if (!shape.valid) return 0;
  double value = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset when the result would be an infinity or zero.
    value = shape.atLeastOne ? kInf : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return 0;
  }
  return negative ? -value : value;
}

std::optional<double> statusCode(std::string_view word) {
  static constexpr std::string_view kWords[] = {"CAL", "TRIM", "BOOST",  "OL",  "OB",   "OVER",
                                                "LB",  "RB",   "BYPASS", "OFF", "CHRG", "DISCHRG"};
  for (size_t code = 0; code < std::size(kWords); ++code) {
    if (word == kWords[code]) return static_cast<double>(code);
  }
  return std::nullopt;
}

void applyOutput(std::string_view upsOutput, const Bindings& bindings,
                 metrics::Registry& registry) {
  // The status is searched first, because its value decides whether the output counts at all.
  re2::StringPiece status;
  bool hasStatus = RE2::PartialMatch(upsOutput, *bindings[kStatusBinding].pattern, &status);
  if (hasStatus && std::string_view(status.data(), status.size()) == "WAIT") return;

  for (size_t i = 0; i < kStatusBinding; ++i) {
    const Binding& binding = bindings[i];
    re2::StringPiece captured;
    if (!RE2::PartialMatch(upsOutput, *binding.pattern, &captured)) {
      (void)registry.unregister(*binding.gauge);
      continue;
    }
    binding.gauge->set(parseValue(std::string_view(captured.data(), captured.size())));
  }
  const Binding& statusBinding = bindings[kStatusBinding];
  if (!hasStatus) {
    (void)registry.unregister(*statusBinding.gauge);
  } else if (std::optional<double> code =
                 statusCode(std::string_view(status.data(), status.size()))) {
    statusBinding.gauge->set(*code);
  }
}

void runPoller(const std::string& upscBinary, const std::string& upsArg, const Bindings& bindings,
               metrics::Registry& registry, std::chrono::nanoseconds period, std::stop_token stop,
               const OutputReader& alsoRead) {
  // Memory may run out anywhere in a cycle, most likely while a run's output grows. The handler
  // runs once the cycle's objects are destroyed, their memory freed for the fatal line.
  try {
    std::mutex mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
      Result<std::string> upsOutput = runChild(upscBinary, upsArg);
      if (!upsOutput) logFatal(upsOutput.error().text);
      // The extra readings first: a scrape that shows a poll's gauges then shows its extra
      // readings too, the first poll's included.
      if (alsoRead) alsoRead(*upsOutput);
      applyOutput(*upsOutput, bindings, registry);
      // The pause follows the work, so cycles start period plus one upsc run apart. Only a
      // stop request (tests make them) cuts it short.
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, period, [] { return false; });
    }
  } catch (const std::bad_alloc&) {
    logFatal("out of memory");
  } catch (const std::exception& e) {
    // Nothing else is known to throw here; should something, the thread still ends the
    // process with a line rather than through std::terminate.
    logFatal(e.what());
  }
}

}  // namespace voltkeeper
