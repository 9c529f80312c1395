#include "http/debug_vars.h"

#include <charconv>
#include <cmath>

namespace voltkeeper::http {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t validSequence(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (length == 0 || b0 > 0xF4 || s.size() < length) return 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 == 0xE0) low = 0xA0;
  if (b0 == 0xED) high = 0x9F;  // no surrogates
  if (b0 == 0xF0) low = 0x90;
  if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

void appendUnsigned(std::string& out, unsigned long long value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

template <class Array>
void appendArray(std::string& out, const Array& values) {
  out.push_back('[');
  bool first = true;
  for (auto value : values) {
    if (!first) out.push_back(',');
    first = false;
    appendUnsigned(out, value);
  }
  out.push_back(']');
}

void appendMemStats(std::string& out, const metrics::MemStats& s) {
  auto member = [&](std::string_view name) {
    if (out.back() != '{') out.push_back(',');
    out.append("\"").append(name).append("\":");
  };
  auto number = [&](std::string_view name, unsigned long long value) {
    member(name);
    appendUnsigned(out, value);
  };
  out.push_back('{');
  number("Alloc", s.alloc);
  number("TotalAlloc", s.totalAlloc);
  number("Sys", s.sys);
  number("Lookups", s.lookups);
  number("Mallocs", s.mallocs);
  number("Frees", s.frees);
  number("HeapAlloc", s.heapAlloc);
  number("HeapSys", s.heapSys);
  number("HeapIdle", s.heapIdle);
  number("HeapInuse", s.heapInuse);
  number("HeapReleased", s.heapReleased);
  number("HeapObjects", s.heapObjects);
  number("StackInuse", s.stackInuse);
  number("StackSys", s.stackSys);
  number("MSpanInuse", s.mspanInuse);
  number("MSpanSys", s.mspanSys);
  number("MCacheInuse", s.mcacheInuse);
  number("MCacheSys", s.mcacheSys);
  number("BuckHashSys", s.buckHashSys);
  number("GCSys", s.gcSys);
  number("OtherSys", s.otherSys);
  number("NextGC", s.nextGc);
  number("LastGC", s.lastGc);
  number("PauseTotalNs", s.pauseTotalNs);
  member("PauseNs");
  appendArray(out, s.pauseNs);
  member("PauseEnd");
  appendArray(out, s.pauseEnd);
  number("NumGC", s.numGc);
  number("NumForcedGC", s.numForcedGc);
  member("GCCPUFraction");
  appendJsonFloat(out, s.gcCpuFraction);
  member("EnableGC");
  out.append(s.enableGc ? "true" : "false");
  member("DebugGC");
  out.append(s.debugGc ? "true" : "false");
  member("BySize");
  out.push_back('[');
  for (std::size_t i = 0; i < s.bySize.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append("{\"Size\":");
    appendUnsigned(out, s.bySize[i].size);
    out.append(",\"Mallocs\":");
    appendUnsigned(out, s.bySize[i].mallocs);
    out.append(",\"Frees\":");
    appendUnsigned(out, s.bySize[i].frees);
    out.push_back('}');
  }
  out.append("]}");
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // "<", ">" and "&" are escaped too, so that the document is safe inside HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00").push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t length = validSequence(text.substr(i));
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view sequence = text.substr(i, length);
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(sequence);
    }
    i += length;
  }
  out.push_back('"');
}

void appendJsonFloat(std::string& out, double value) {
  if (!std::isfinite(value)) value = 0;
  double magnitude = std::fabs(value);
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char digits[64];
  auto end = std::to_chars(digits, digits + sizeof digits, value,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed)
                 .ptr;
  std::string_view text(digits, static_cast<std::size_t>(end - digits));
  if (exponent) {
    // to_chars writes at least two exponent digits ("1e-07"); JSON readers and the shortest
    // form want "1e-7".
    std::size_t e = text.find('e');
    std::size_t first = e + 2;
    if (text.size() - first == 2 && text[first] == '0') {
      out.append(text.substr(0, first)).append(text.substr(first + 1));
      return;
    }
  }
  out.append(text);
}

std::string debugVarsDocument(const std::vector<std::string>& cmdline,
                              const metrics::MemStats& stats) {
  std::string out = "{\n\"cmdline\": [";
  for (std::size_t i = 0; i < cmdline.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendJsonString(out, cmdline[i]);
  }
  out.append("],\n\"memstats\": ");
  appendMemStats(out, stats);
  out.append("\n}\n");
  return out;
}

Response serveDebugVars(const std::vector<std::string>& cmdline) {
  Response response;
  response.fields.emplace_back("Content-Type", "application/json; charset=utf-8");
  response.body = debugVarsDocument(cmdline, metrics::readMemStats());
  return response;
}

}  // namespace voltkeeper::http
