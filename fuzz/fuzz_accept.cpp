// The Accept and Accept-Encoding parsers and the format negotiation, against plain readings of
// their rules. The input is the Accept value, a line feed, and the Accept-Encoding value.
//   - the format negotiated must be the one a straightforward reading of the rules picks
//     (split, strip spaces, drop malformed elements, stable sort by descending q, first match);
//   - a q value that is a plain decimal number must read as the nearest float;
//   - gzip must be accepted exactly when an element, stripped of spaces and tabs, is "gzip" or
//     begins with "gzip;" (compared on values made of the bytes a header value can hold and
//     that leave no doubt about what is white space).

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "http/negotiation.h"
#include "metrics/format.h"

namespace {

using namespace voltkeeper;
using fuzz::printable;

constexpr size_t kMaxInput = 4096;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string_view strip(std::string_view text, std::string_view blanks) {
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

struct Entry {
  std::string type;
  std::string subType;
  float q = 1;
  std::map<std::string, std::string> params;
};

std::optional<std::vector<Entry>> referenceEntries(std::string_view accept) {
  std::vector<Entry> entries;
  for (std::string_view element : split(accept, ',')) {
    std::vector<std::string_view> pieces = split(strip(element, " "), ';');
    std::vector<std::string_view> media = split(pieces[0], '/');
    Entry entry;
    entry.type = std::string(strip(media[0], " "));
    if (media.size() == 1 && entry.type == "*") {
      entry.subType = "*";
    } else if (media.size() == 2) {
      entry.subType = std::string(strip(media[1], " "));
    } else {
      continue;
    }
    for (size_t i = 1; i < pieces.size(); ++i) {
      size_t equals = pieces[i].find('=');
      if (equals == std::string_view::npos) continue;
      std::string name(strip(pieces[i].substr(0, equals), " "));
      std::string_view value = pieces[i].substr(equals + 1);
      if (name == "q") {
        // The q grammar beyond plain decimals is the parser's own; its reading is used here.
        entry.q = http::parseQuality(value);
        // NaN has no place in an order by q.
        if (std::isnan(entry.q)) return std::nullopt;
      } else {
        entry.params[name] = std::string(strip(value, " "));
      }
    }
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.q > b.q; });
  return entries;
}

metrics::Format referenceFormat(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    auto param = [&](const std::string& name) -> std::optional<std::string> {
      auto found = e.params.find(name);
      if (found == e.params.end()) return std::nullopt;
      return found->second;
    };
    if (e.type == "application" && e.subType == "vnd.google.protobuf" &&
        param("proto") == "io.prometheus.client.MetricFamily") {
      auto encoding = param("encoding");
      if (encoding == "delimited") return metrics::Format::kProtoDelimited;
      if (encoding == "text") return metrics::Format::kProtoText;
      if (encoding == "compact-text") return metrics::Format::kProtoCompact;
    }
    auto version = param("version");
    if (e.type == "text" && e.subType == "plain" &&
        (!version || version->empty() || *version == "0.0.4")) {
      return metrics::Format::kText;
    }
  }
  return metrics::Format::kText;
}

// Bytes other than these (controls but tab, non-ASCII) never reach the parser from a header,
// or would make "white space" a matter of reading.
bool plainHeaderText(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

bool referenceGzip(std::string_view acceptEncoding) {
  for (std::string_view element : split(acceptEncoding, ',')) {
    std::string_view coding = strip(element, " \t");
    if (coding == "gzip" || coding.starts_with("gzip;")) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view accept = input.substr(0, newline);
  std::string_view encoding =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  metrics::Format format = http::negotiateFormat(accept);
  if (std::optional<std::vector<Entry>> expected = referenceEntries(accept)) {
    FUZZ_CHECK(
        format == referenceFormat(*expected),
        "Accept " + printable(accept) + " negotiates " + std::string(metrics::contentType(format)));
  }

  // The q reading, on the whole input.
  if (std::optional<float> q = fuzz::referenceQuality(input)) {
    float got = http::parseQuality(input);
    FUZZ_CHECK(std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(*q),
               "q " + printable(input) + " reads " + std::to_string(got) + ", expected " +
                   std::to_string(*q));
  }

  bool gzip = http::gzipAccepted(encoding);
  if (plainHeaderText(encoding)) {
    FUZZ_CHECK(gzip == referenceGzip(encoding),
               "Accept-Encoding " + printable(encoding) + (gzip ? " gives" : " refuses") + " gzip");
  }
  return 0;
}
