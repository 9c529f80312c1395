#include "metrics/number.h"

#include <charconv>
#include <cmath>
#include <cstddef>

namespace voltkeeper::metrics {

namespace {

// Large enough for "-d.<16 digits>e-324" and for the plain layouts, whose longest form is
// "-0.000" followed by 17 digits.
constexpr size_t kBufferSize = 40;

}  // namespace

void appendShortest(std::string& out, double value) {
  char sci[kBufferSize];
  const auto sciEnd =
      std::to_chars(sci, sci + kBufferSize, value, std::chars_format::scientific).ptr;

  // Not reached through the two spellings below, which handle these first; the scan that
  // follows would not find its "e" in "nan" or "inf".
  if (!std::isfinite(value)) {
    out.append(sci, sciEnd);
    return;
  }

  // sci holds [-]d[.ddd]e(+|-)dd[d]; the digits are the shortest that round-trip.
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  size_t count = 0;
  while (*p != 'e') {
    if (*p != '.') digits[count++] = *p;
    ++p;
  }
  ++p;
  const bool exponentNegative = *p == '-';
  ++p;
  int exponent = 0;
  for (; p < sciEnd; ++p) exponent = exponent * 10 + (*p - '0');
  if (exponentNegative) exponent = -exponent;

  if (exponent < -4 || exponent > 5) {
    out.append(sci, sciEnd);
    return;
  }

  char plain[kBufferSize];
  size_t n = 0;
  if (negative) plain[n++] = '-';
  if (exponent < 0) {
    plain[n++] = '0';
    plain[n++] = '.';
    for (int i = -1; i > exponent; --i) plain[n++] = '0';
    for (size_t i = 0; i < count; ++i) plain[n++] = digits[i];
  } else {
    const auto whole = static_cast<size_t>(exponent) + 1;
    for (size_t i = 0; i < whole; ++i) plain[n++] = i < count ? digits[i] : '0';
    if (count > whole) {
      plain[n++] = '.';
      for (size_t i = whole; i < count; ++i) plain[n++] = digits[i];
    }
  }
  out.append(plain, n);
}

void appendTextNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
  } else if (value == 0) {
    out.push_back('0');
  } else {
    appendShortest(out, value);
  }
}

void appendProtoTextDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("nan");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "inf" : "-inf");
  } else {
    appendShortest(out, value);
  }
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
