#pragma once
// Content negotiation of /metrics: the exposition format from the Accept header and gzip from
// Accept-Encoding. Both read only the header's text and are exact about case and white space.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/format.h"

namespace voltkeeper::http {

struct AcceptEntry {
  std::string type;
  std::string subType;
  float q = 1;
  std::map<std::string, std::string> params;  // q excluded; a repeated name keeps its last value
};

// The entries of one Accept value, ordered by descending q; entries of equal q keep their
// header order. Elements without a "type/subtype" (or a bare "*") are dropped.
std::vector<AcceptEntry> parseAccept(std::string_view header);

// The format the first matching entry names; the text format when none matches.
metrics::Format negotiateFormat(std::string_view accept);

// Whether an element of the Accept-Encoding value is "gzip" or begins with "gzip;".
bool gzipAccepted(std::string_view acceptEncoding);

// The q value as the Accept parser reads it: a decimal number at single precision, 0 for text
// that is not a number, an infinity for a number out of range.
float parseQuality(std::string_view text);

}  // namespace voltkeeper::http
