#pragma once
// The four exposition formats and the one call that appends a family in one of them.

#include <string>
#include <string_view>

#include "metrics/model.h"
#include "metrics/result.h"

namespace voltkeeper::metrics {

enum class Format {
  kText,            // text/plain; version=0.0.4
  kProtoDelimited,  // length-prefixed MetricFamily messages
  kProtoText,       // protobuf text format, one family per block
  kProtoCompact,    // protobuf compact text format, one family per line
};

// The Content-Type sent for the format.
std::string_view contentType(Format format);

// Appends one family to out. Fails only for the text format's own checks; the bytes written
// before such a failure stay in out.
[[nodiscard]] Result<void> encode(const MetricFamily& family, Format format, std::string& out);

}  // namespace voltkeeper::metrics
