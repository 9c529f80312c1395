#include "metrics/number.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace voltkeeper::metrics {

namespace {

// Every integer of smaller magnitude is a double of its own, so its shortest round-trip digits
// are its decimal digits without trailing zeros.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// Values with a few decimal places (13.6, 0.25, a start time to the hundredth) are looked for
// as n / 10^k for k from 1 to 4, while x * 10^k stays below 2^50. There the doubles lie closer
// together than a quarter of 10^-k, and x * 10^k is within 1/4 of n even after rounding, so:
// n is the nearest integer to the computed x * 10^k; at most one k-place decimal reads back as x;
// and n / 10^k does exactly when the division, rounded as reading the text rounds it, gives x.
// The first k that passes gives the fewest digits, which the general algorithm would find too.
constexpr double kShortScales[] = {1e1, 1e2, 1e3, 1e4};
constexpr double kShortLimit = 1125899906842624.0;  // 2^50

// Lays out the significant digits (no leading or trailing zeros, at least one) with the
// decimal exponent of the first one: plain from -4 to 5, otherwise d[.ddd]e(+|-)dd[d].
char* layOut(char* p, bool negative, const char* digits, size_t count, int exponent) {
  if (negative) *p++ = '-';
  if (exponent < -4 || exponent > 5) {
    *p++ = digits[0];
    if (count > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, count - 1);
      p += count - 1;
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    if (magnitude >= 100) *p++ = static_cast<char>('0' + magnitude / 100);
    *p++ = static_cast<char>('0' + magnitude / 10 % 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
    return p;
  }
  if (exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    for (int i = -1; i > exponent; --i) *p++ = '0';
    std::memcpy(p, digits, count);
    return p + count;
  }
  const auto whole = static_cast<size_t>(exponent) + 1;
  for (size_t i = 0; i < whole; ++i) *p++ = i < count ? digits[i] : '0';
  if (count > whole) {
    *p++ = '.';
    std::memcpy(p, digits + whole, count - whole);
    p += count - whole;
  }
  return p;
}

char* writeSpecial(char* p, const char* text) {
  const size_t n = std::strlen(text);
  std::memcpy(p, text, n);
  return p + n;
}

}  // namespace

char* writeShortest(char* p, double value) {
  if (std::isnan(value)) return writeSpecial(p, "nan");
  if (std::isinf(value)) return writeSpecial(p, value > 0 ? "inf" : "-inf");
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);

  char digits[24];
  size_t count = 0;
  int exponent = 0;
  if (magnitude < kExactIntegers && magnitude == std::trunc(magnitude)) {
    const auto integer = static_cast<uint64_t>(magnitude);
    count =
        static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, integer).ptr - digits);
    exponent = static_cast<int>(count) - 1;
    while (count > 1 && digits[count - 1] == '0') --count;
    return layOut(p, negative, digits, count, exponent);
  }

  for (size_t k = 0; k < std::size(kShortScales); ++k) {
    const double scaled = magnitude * kShortScales[k];
    if (scaled >= kShortLimit) break;
    const double rounded = std::nearbyint(scaled);
    if (rounded / kShortScales[k] != magnitude) continue;
    const auto n = static_cast<uint64_t>(rounded);
    count = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
    exponent = static_cast<int>(count) - 2 - static_cast<int>(k);
    while (count > 1 && digits[count - 1] == '0') --count;
    return layOut(p, negative, digits, count, exponent);
  }

  // [-]d[.ddd]e(+|-)dd[d], whose digits are the shortest that read back as the value.
  char sci[32];
  const char* end =
      std::to_chars(sci, sci + sizeof sci, magnitude, std::chars_format::scientific).ptr;
  const char* q = sci;
  while (*q != 'e') {
    if (*q != '.') digits[count++] = *q;
    ++q;
  }
  ++q;
  const bool exponentNegative = *q == '-';
  ++q;
  for (; q < end; ++q) exponent = exponent * 10 + (*q - '0');
  if (exponentNegative) exponent = -exponent;
  return layOut(p, negative, digits, count, exponent);
}

char* writeTextNumber(char* p, double value) {
  if (std::isnan(value)) return writeSpecial(p, "NaN");
  if (std::isinf(value)) return writeSpecial(p, value > 0 ? "+Inf" : "-Inf");
  if (value == 0) {
    *p = '0';
    return p + 1;
  }
  return writeShortest(p, value);
}

void appendShortest(std::string& out, double value) {
  char buffer[kMaxNumberText];
  out.append(buffer, writeShortest(buffer, value));
}

void appendTextNumber(std::string& out, double value) {
  char buffer[kMaxNumberText];
  out.append(buffer, writeTextNumber(buffer, value));
}

void appendProtoTextDouble(std::string& out, double value) {
  // writeShortest already spells the special values as the protobuf text forms do.
  appendShortest(out, value);
}

void appendInteger(std::string& out, long long value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void appendUnsigned(std::string& out, unsigned long long value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

}  // namespace voltkeeper::metrics
