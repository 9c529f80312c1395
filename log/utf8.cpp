#include "log/utf8.h"

#include <algorithm>

namespace voltkeeper::logdetail {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

}  // namespace

Decoded decodeUtf8(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1};

  std::size_t length;
  char32_t codePoint;
  char32_t minimum;  // the smallest value this length may encode; below it the form is overlong
  if ((lead & 0xE0) == 0xC0) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (text.size() - pos < length) return {kInvalid, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!isContinuation(byte)) return {kInvalid, 1};
    codePoint = (codePoint << 6) | (byte & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return {kInvalid, 1};
  }
  return {codePoint, length};
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decodeUtf8(text, pos).length) ++count;
  return count;
}

bool isPrint(char32_t codePoint) {
  if (codePoint < 0x80) return codePoint >= 0x20 && codePoint < 0x7F;
  const PrintableRange* end = kPrintableRanges + kPrintableRangeCount;
  const PrintableRange* range =
      std::upper_bound(kPrintableRanges, end, codePoint,
                       [](char32_t value, const PrintableRange& r) { return value < r.first; });
  return range != kPrintableRanges && codePoint <= (range - 1)->last;
}

void appendEscaped(std::string& out, std::string_view text, bool delAsHex) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeUtf8(text, pos);
    const char32_t c = d.codePoint;
    if (c == kInvalid) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(text[pos]), 2);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrint(c)) {
      out.append(text.substr(pos, d.length));
    } else if (c == '\a') {
      out.append("\\a");
    } else if (c == '\b') {
      out.append("\\b");
    } else if (c == '\f') {
      out.append("\\f");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == '\v') {
      out.append("\\v");
    } else if (c < 0x20 || (c == 0x7F && delAsHex)) {
      out.append("\\x");
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out.append("\\u");
      appendHex(out, c, 4);
    } else {
      out.append("\\U");
      appendHex(out, c, 8);
    }
    pos += d.length;
  }
}

}  // namespace voltkeeper::logdetail
