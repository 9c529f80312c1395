#include "metrics/number.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace voltkeeper::metrics {
namespace {

TEST(Number, SpellsEachValueInBothLayouts) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;       // text exposition format
    const char* protoText;  // protobuf text forms
  } cases[] = {
      {1, "1", "1"},
      {0, "0", "0"},
      {-0.0, "0", "-0"},
      {-1, "-1", "-1"},
      {std::nan(""), "NaN", "nan"},
      {kInf, "+Inf", "inf"},
      {-kInf, "-Inf", "-inf"},
      {0.5, "0.5", "0.5"},
      {100, "100", "100"},
      {230.4, "230.4", "230.4"},
      {-230.4, "-230.4", "-230.4"},
      {0.1, "0.1", "0.1"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      // Plain notation holds for decimal exponents -4 to 5.
      {0.0001, "0.0001", "0.0001"},
      {0.00012345, "0.00012345", "0.00012345"},
      {-0.000125, "-0.000125", "-0.000125"},
      {100000, "100000", "100000"},
      {123456, "123456", "123456"},
      {999999, "999999", "999999"},
      {123456.7, "123456.7", "123456.7"},
      // Outside it: one digit, the rest after ".", a signed exponent of two or more digits.
      {0.00001, "1e-05", "1e-05"},
      {-0.00001, "-1e-05", "-1e-05"},
      {0.000099, "9.9e-05", "9.9e-05"},
      {1e6, "1e+06", "1e+06"},
      {1234567, "1.234567e+06", "1.234567e+06"},
      {9007199254740992.0, "9.007199254740992e+15", "9.007199254740992e+15"},
      {18446744073709551615.0, "1.8446744073709552e+19", "1.8446744073709552e+19"},
      {1e21, "1e+21", "1e+21"},
      {1e100, "1e+100", "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324", "5e-324"},
      {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308", "-2.2250738585072014e-308"},
  };
  for (const Case& c : cases) {
    std::string text = "x";
    appendTextNumber(text, c.value);
    EXPECT_EQ(text, std::string("x") + c.text) << c.text;
    std::string protoText;
    appendProtoTextDouble(protoText, c.value);
    EXPECT_EQ(protoText, c.protoText) << c.text;
  }
}

TEST(Number, ShortestDigitsReadBackExactly) {
  const double values[] = {0.1 + 0.2, 1e-7 / 3, 2.0 / 3 * 1e5, 5e-5 + 1e-20, 4.35, 1e23, 0.3};
  for (double value : values) {
    std::string text;
    appendShortest(text, value);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
  std::string special;
  appendShortest(special, std::numeric_limits<double>::infinity());
  appendShortest(special, -std::numeric_limits<double>::infinity());
  appendShortest(special, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(special, "inf-infnan");
}

// The significant digits of a spelling, without sign, point, leading zeros or exponent.
std::string significantDigits(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == 'e') break;
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits.push_back(c);
  }
  return digits;
}

TEST(Number, ShortDecimalsHaveTheDigitsOfTheGeneralAlgorithm) {
  // Decimals of one to five places (the spelling looks for up to four), their neighbouring
  // doubles, which have no short spelling, and values at the edge of the range searched.
  const double integers[] = {1,         5,         25,         136,          2304,
                             99999,     123456789, 1766245678, 176624567845, 4503599627370,
                             1.1259e11, 1.1259e14, 9.007e15};
  for (double scale : {1e1, 1e2, 1e3, 1e4, 1e5}) {
    for (double n : integers) {
      const double value = n / scale;
      for (double x : {value, std::nextafter(value, 0.0), std::nextafter(value, 1e300), -value}) {
        std::string text;
        appendShortest(text, x);
        char expected[64];
        *std::to_chars(expected, expected + sizeof expected, x, std::chars_format::scientific).ptr =
            '\0';
        EXPECT_EQ(significantDigits(text), significantDigits(expected)) << text << " " << expected;
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
      }
    }
  }
}

TEST(Number, WritesIntegersInDecimal) {
  std::string out;
  appendInteger(out, std::numeric_limits<long long>::min());
  out.push_back(' ');
  appendUnsigned(out, std::numeric_limits<unsigned long long>::max());
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615");
}

}  // namespace
}  // namespace voltkeeper::metrics
