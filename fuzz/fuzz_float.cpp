// The conversion of a captured UPS value to a double, against an independent reading of its
// grammar: the same value for every text (bit for bit, any NaN for NaN), 0 for every text
// outside the grammar. Status words are checked too: a code exactly for the twelve words.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "poller.h"

namespace {

using voltkeeper::fuzz::printable;

// Captured values are short; longer texts only repeat the same paths more slowly.
constexpr size_t kMaxInput = 512;

constexpr std::string_view kStatusWords[] = {"CAL", "TRIM", "BOOST", "OL",  "OB",   "OVER",
                                             "LB",  "RB",   "BYPASS", "OFF", "CHRG", "DISCHRG"};

std::string bitsText(double value) {
  return std::to_string(value) + " (bits " + std::to_string(std::bit_cast<uint64_t>(value)) + ")";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  double got = voltkeeper::parseValue(text);
  double want = voltkeeper::fuzz::referenceUpsValue(text);
  FUZZ_CHECK(voltkeeper::fuzz::sameDoubleOrBothNan(got, want),
             printable(text) + " reads " + bitsText(got) + ", expected " + bitsText(want));

  std::optional<double> code = voltkeeper::statusCode(text);
  std::optional<double> expected;
  for (size_t i = 0; i < std::size(kStatusWords); ++i) {
    if (text == kStatusWords[i]) expected = static_cast<double>(i);
  }
  FUZZ_CHECK(code == expected, "status word " + printable(text) + " gives code " +
                                   (code ? std::to_string(*code) : std::string("none")));
  return 0;
}
