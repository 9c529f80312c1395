#include "http/negotiation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

namespace voltkeeper::http {
namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Calls visit on each piece of text between separators, in order; n separators give n + 1
// pieces. No list is built: a header may hold hundreds of thousands of them.
template <class Visit>
void forEachPiece(std::string_view text, char separator, Visit visit) {
  while (true) {
    std::size_t at = text.find(separator);
    visit(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// What negotiation needs of one Accept element: its media range, its q and the parameters that
// matching reads (a repeated name keeps its last value).
struct AcceptElement {
  bool valid = false;  // false: the element has no "type/subtype" (nor is a bare "*")
  std::string_view type;
  std::string_view subType;
  std::string_view proto;
  std::string_view encoding;
  std::string_view version;
  float q = 1;
};

AcceptElement readElement(std::string_view text) {
  AcceptElement element;
  bool first = true;
  forEachPiece(trimSpaces(text), ';', [&](std::string_view piece) {
    if (first) {
      first = false;
      std::size_t slash = piece.find('/');
      if (slash == std::string_view::npos) {
        element.valid = trimSpaces(piece) == "*";
        element.type = element.subType = "*";
      } else if (piece.find('/', slash + 1) == std::string_view::npos) {
        element.valid = true;
        element.type = trimSpaces(piece.substr(0, slash));
        element.subType = trimSpaces(piece.substr(slash + 1));
      }
      return;
    }
    if (!element.valid) return;
    std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return;
    std::string_view name = trimSpaces(piece.substr(0, equals));
    std::string_view value = piece.substr(equals + 1);
    if (name == "q") {
      element.q = parseQuality(value);
    } else if (name == "proto") {
      element.proto = trimSpaces(value);
    } else if (name == "encoding") {
      element.encoding = trimSpaces(value);
    } else if (name == "version") {
      element.version = trimSpaces(value);
    }
  });
  return element;
}

// The format an element names, if it names one.
std::optional<metrics::Format> elementFormat(const AcceptElement& element) {
  if (element.type == "application" && element.subType == "vnd.google.protobuf" &&
      element.proto == "io.prometheus.client.MetricFamily") {
    if (element.encoding == "delimited") return metrics::Format::kProtoDelimited;
    if (element.encoding == "text") return metrics::Format::kProtoText;
    if (element.encoding == "compact-text") return metrics::Format::kProtoCompact;
  }
  if (element.type == "text" && element.subType == "plain" &&
      (element.version.empty() || element.version == "0.0.4")) {
    return metrics::Format::kText;
  }
  return std::nullopt;
}

// Decodes one UTF-8 sequence at the start of s; returns its length and sets code point, or
// returns 0 for an invalid sequence.
std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (length == 0 || s.size() < length) return 0;
  cp = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Strips Unicode white space from both ends.
std::string_view trimWhiteSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t cp = 0;
    std::size_t length = decodeUtf8(s, cp);
    if (length == 0 || !isUnicodeSpace(cp)) break;
    s.remove_prefix(length);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp = 0;
    std::string_view last = s.substr(start);
    if (decodeUtf8(last, cp) != last.size() || !isUnicodeSpace(cp)) break;
    s.remove_suffix(last.size());
  }
  return s;
}

}  // namespace

float parseQuality(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // A second sign, or the "nan(...)" form of the C library, does not make a number.
  if (digits.front() == '+' || digits.front() == '-') return 0;
  if (digits.find('(') != std::string_view::npos) return 0;
  // from_chars takes "inf", "infinity" and "nan" in any case, and would accept hexadecimal
  // digits only in hex mode: decimal text is the only number form here.
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return 0;
  const char* first = digits.data();
  const char* last = first + digits.size();
  float value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (end != last) return 0;
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives an infinity, underflow zero; a double (or, beyond its range too, the
    // exponent's sign) tells which one this is.
    double wide = 0;
    auto [wideEnd, wideEc] = std::from_chars(first, last, wide);
    bool tiny;
    if (wideEc == std::errc()) {
      tiny = std::fabs(wide) < 1;
    } else {
      std::size_t e = digits.find_first_of("eE");
      tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
    }
    (void)wideEnd;
    value = tiny ? 0.0f : std::numeric_limits<float>::infinity();
  } else if (ec != std::errc()) {
    return 0;
  }
  return negative ? -value : value;
}

metrics::Format negotiateFormat(std::string_view accept) {
  // Entries are ranked by descending q, keeping header order among equals; NaN compares
  // unordered with everything, so it ranks lowest, which keeps that ranking a strict weak one.
  auto rank = [](float q) { return std::isnan(q) ? -std::numeric_limits<float>::infinity() : q; };
  std::optional<metrics::Format> best;
  float bestRank = 0;
  forEachPiece(accept, ',', [&](std::string_view text) {
    AcceptElement element = readElement(text);
    if (!element.valid) return;
    std::optional<metrics::Format> format = elementFormat(element);
    if (format && (!best || rank(element.q) > bestRank)) {
      best = format;
      bestRank = rank(element.q);
    }
  });
  return best.value_or(metrics::Format::kText);
}

bool gzipAccepted(std::string_view acceptEncoding) {
  bool accepted = false;
  forEachPiece(acceptEncoding, ',', [&](std::string_view element) {
    std::string_view coding = trimWhiteSpace(element);
    accepted = accepted || coding == "gzip" || coding.starts_with("gzip;");
  });
  return accepted;
}

}  // namespace voltkeeper::http
