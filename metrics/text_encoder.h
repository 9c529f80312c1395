#pragma once
// The text exposition format, version 0.0.4: "# HELP" and "# TYPE" lines, then one sample line
// per value, with summaries and histograms spread over their quantile, bucket, _sum and _count
// lines.

#include <string>
#include <string_view>

#include "metrics/model.h"
#include "metrics/result.h"

namespace voltkeeper::metrics {

// Appends the family's lines. Fails, before writing anything, on a family without metrics,
// without a name or of an unknown type; fails part-way, leaving the lines written so far in
// out, on a metric that lacks the value of the family's type.
[[nodiscard]] Result<void> encodeText(const MetricFamily& family, std::string& out);

// Help text escaping: a backslash becomes "\\", a line feed "\n".
void appendEscapedHelp(std::string& out, std::string_view help);
// Label value escaping: as for help, and a double quote becomes "\"".
void appendEscapedLabelValue(std::string& out, std::string_view value);

}  // namespace voltkeeper::metrics
