// Placeholder until the encoders land.
#include "metrics/format.h"

namespace voltkeeper::metrics {

std::string_view contentType(Format) { return "text/plain; version=0.0.4; charset=utf-8"; }

Result<void> encode(const MetricFamily&, Format, std::string&) { return {}; }

}  // namespace voltkeeper::metrics
