#pragma once
// Content negotiation of /metrics: the exposition format from the Accept header and gzip from
// Accept-Encoding. Both read only the header's text and are exact about case and white space.

#include <string_view>

#include "metrics/format.h"

namespace voltkeeper::http {

// The format that the Accept value asks for: of the entries that name one of the four formats,
// the one with the highest q, the earliest of equal q; the text format when none does. One pass
// over the text, with no record per entry, so a value as long as the header limit allows costs
// no memory.
metrics::Format negotiateFormat(std::string_view accept);

// Whether an element of the Accept-Encoding value is "gzip" or begins with "gzip;".
bool gzipAccepted(std::string_view acceptEncoding);

// The q value as the Accept parser reads it: a decimal number at single precision, 0 for text
// that is not a number, an infinity for a number out of range.
float parseQuality(std::string_view text);

}  // namespace voltkeeper::http
