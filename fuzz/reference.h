#pragma once
// Independent readings of the service's number grammars, written from their definitions and
// kept deliberately plain, for the fuzz targets to compare the real parsers against. The
// conversion itself is left to the C library's strtod/strtof (correctly rounded, ties to even,
// overflow to an infinity, underflow to the nearest denormal or zero), only ever on text that
// the grammar has accepted, so its own extensions (hexadecimal, "nan(...)") never come in.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace voltkeeper::fuzz {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline bool sameWordIgnoringCase(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Whether text is: an optional sign; digits with at most one decimal point and at least one
// digit; optionally e or E, an optional sign and at least one digit. Nothing else.
inline bool isDecimalNumber(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (isDigit(text[i])) {
      ++digits;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i == text.size()) return true;
  if (text[i] != 'e' && text[i] != 'E') return false;
  ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t exponentDigits = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) ++exponentDigits;
  return exponentDigits > 0 && i == text.size();
}

// The value of a captured UPS variable: a decimal number, "inf" or "infinity" with an optional
// sign, or "nan" without one (the words in any case); any other text is 0.
inline double referenceUpsValue(std::string_view text) {
  if (isDecimalNumber(text)) return std::strtod(std::string(text).c_str(), nullptr);
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (sameWordIgnoringCase(body, "inf") || sameWordIgnoringCase(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (sameWordIgnoringCase(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return 0;
}

// A q value when it is a plain decimal number: the nearest float. nullopt for any other text,
// whose reading the grammar leaves to the implementation beyond "not a number gives 0".
inline std::optional<float> referenceQuality(std::string_view text) {
  if (!isDecimalNumber(text)) return std::nullopt;
  return std::strtof(std::string(text).c_str(), nullptr);
}

// The -port integer: an optional sign, then hexadecimal digits after 0x or 0X, octal digits
// after a leading 0, else decimal digits; nothing after them; the value within int64.
inline std::optional<int64_t> referenceInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude, held unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    if (magnitude > (limit - digit) / base) return std::nullopt;
    magnitude = magnitude * base + digit;
  }
  if (negative) return magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min()
                                                       : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Bit equality, except that every NaN equals every NaN.
inline bool sameDoubleOrBothNan(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::signbit(a) == std::signbit(b) && a == b;
}

}  // namespace voltkeeper::fuzz
