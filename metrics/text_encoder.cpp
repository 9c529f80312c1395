#include "metrics/text_encoder.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "metrics/number.h"
#include "metrics/proto_text_encoder.h"

namespace voltkeeper::metrics {

namespace {

void appendEscaped(std::string& out, std::string_view text, bool escapeQuote) {
  size_t plainFrom = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* escape = c == '\\'                 ? "\\\\"
                         : c == '\n'               ? "\\n"
                         : c == '"' && escapeQuote ? "\\\""
                                                   : nullptr;
    if (escape == nullptr) continue;
    out.append(text.substr(plainFrom, i - plainFrom));
    out.append(escape);
    plainFrom = i + 1;
  }
  out.append(text.substr(plainFrom));
}

// The label added to summary and bucket lines: `quantile` or `le` with its number.
struct ExtraLabel {
  std::string_view name;
  double value;
};

void writeSample(std::string& out, std::string_view name, std::string_view suffix,
                 const Metric& metric, std::optional<ExtraLabel> extra, double value) {
  out.append(name);
  out.append(suffix);
  if (!metric.label.empty() || extra) {
    out.push_back('{');
    bool first = true;
    for (const LabelPair& label : metric.label) {
      if (!first) out.push_back(',');
      first = false;
      if (label.name) out.append(*label.name);
      out.append("=\"");
      if (label.value) appendEscapedLabelValue(out, *label.value);
      out.push_back('"');
    }
    if (extra) {
      if (!first) out.push_back(',');
      out.append(extra->name);
      out.append("=\"");
      appendTextNumber(out, extra->value);
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  appendTextNumber(out, value);
  if (metric.timestampMs) {
    out.push_back(' ');
    appendInteger(out, *metric.timestampMs);
  }
  out.push_back('\n');
}

double countValue(const std::optional<uint64_t>& count) {
  return static_cast<double>(count.value_or(0));
}

Result<void> missingValue(std::string_view kind, std::string_view name, const Metric& metric) {
  return fail("expected ", kind, " in metric ", name, " ", compactText(metric));
}

}  // namespace

void appendEscapedHelp(std::string& out, std::string_view help) { appendEscaped(out, help, false); }

void appendEscapedLabelValue(std::string& out, std::string_view value) {
  appendEscaped(out, value, true);
}

Result<void> encodeText(const MetricFamily& family, std::string& out) {
  if (family.metric.empty()) return fail("MetricFamily has no metrics: ", compactText(family));
  const std::string_view name = family.name ? std::string_view(*family.name) : std::string_view();
  if (name.empty()) return fail("MetricFamily has no name: ", compactText(family));
  // An unset type reads as the message's default, counter.
  const MetricType type = family.type.value_or(MetricType::kCounter);
  std::string_view typeWord;
  switch (type) {
    case MetricType::kCounter:
      typeWord = " counter\n";
      break;
    case MetricType::kGauge:
      typeWord = " gauge\n";
      break;
    case MetricType::kSummary:
      typeWord = " summary\n";
      break;
    case MetricType::kUntyped:
      typeWord = " untyped\n";
      break;
    case MetricType::kHistogram:
      typeWord = " histogram\n";
      break;
    default:
      return fail("unknown metric type ", typeName(type));
  }

  if (family.help) {
    out.append("# HELP ");
    out.append(name);
    out.push_back(' ');
    appendEscapedHelp(out, *family.help);
    out.push_back('\n');
  }
  out.append("# TYPE ");
  out.append(name);
  out.append(typeWord);

  for (const Metric& metric : family.metric) {
    switch (type) {
      case MetricType::kCounter:
        if (!metric.counter) return missingValue("counter", name, metric);
        writeSample(out, name, "", metric, std::nullopt, metric.counter->value.value_or(0));
        break;
      case MetricType::kGauge:
        if (!metric.gauge) return missingValue("gauge", name, metric);
        writeSample(out, name, "", metric, std::nullopt, metric.gauge->value.value_or(0));
        break;
      case MetricType::kUntyped:
        if (!metric.untyped) return missingValue("untyped", name, metric);
        writeSample(out, name, "", metric, std::nullopt, metric.untyped->value.value_or(0));
        break;
      case MetricType::kSummary: {
        if (!metric.summary) return missingValue("summary", name, metric);
        const Summary& s = *metric.summary;
        for (const Quantile& q : s.quantile) {
          writeSample(out, name, "", metric, ExtraLabel{"quantile", q.quantile.value_or(0)},
                      q.value.value_or(0));
        }
        writeSample(out, name, "_sum", metric, std::nullopt, s.sampleSum.value_or(0));
        writeSample(out, name, "_count", metric, std::nullopt, countValue(s.sampleCount));
        break;
      }
      case MetricType::kHistogram: {
        if (!metric.histogram) return missingValue("histogram", name, metric);
        const Histogram& h = *metric.histogram;
        bool infSeen = false;
        for (const Bucket& b : h.bucket) {
          const double bound = b.upperBound.value_or(0);
          infSeen = infSeen || (std::isinf(bound) && bound > 0);
          writeSample(out, name, "_bucket", metric, ExtraLabel{"le", bound},
                      countValue(b.cumulativeCount));
        }
        if (!infSeen) {
          writeSample(out, name, "_bucket", metric,
                      ExtraLabel{"le", std::numeric_limits<double>::infinity()},
                      countValue(h.sampleCount));
        }
        writeSample(out, name, "_sum", metric, std::nullopt, h.sampleSum.value_or(0));
        writeSample(out, name, "_count", metric, std::nullopt, countValue(h.sampleCount));
        break;
      }
    }
  }
  return {};
}

}  // namespace voltkeeper::metrics
