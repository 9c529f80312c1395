#include "metrics/text_encoder.h"

#include <charconv>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "metrics/number.h"
#include "metrics/proto_text_encoder.h"

namespace voltkeeper::metrics {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when one of the eight bytes of word equals byte.
constexpr uint64_t hasByte(uint64_t word, unsigned char byte) {
  const uint64_t x = word ^ (kOnes * byte);
  return (x - kOnes) & ~x & kHighs;
}

// Writes text at p with a backslash doubled, a line feed as "\n" and, with escapeQuote, a
// double quote as "\""; p needs room for twice the text. Runs without those bytes, the usual
// case, go sixteen or eight bytes at a time.
char* writeEscaped(char* p, std::string_view text, bool escapeQuote) {
  const char* in = text.data();
  const char* const end = in + text.size();
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lineFeed = _mm_set1_epi8('\n');
  // Without escapeQuote a second line feed stands in for the quote, which changes nothing.
  const __m128i quote = _mm_set1_epi8(escapeQuote ? '"' : '\n');
  while (end - in >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, backslash), _mm_cmpeq_epi8(chunk, lineFeed)),
        _mm_cmpeq_epi8(chunk, quote));
    if (_mm_movemask_epi8(special) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), chunk);
    p += 16;
    in += 16;
  }
  // The last few bytes: the sixteen that end the text, those before them already copied as
  // they are, so their place in the output is known.
  if (end - in < 16 && in != end && text.size() >= 16) {
    const char* const last = end - 16;
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, backslash), _mm_cmpeq_epi8(chunk, lineFeed)),
        _mm_cmpeq_epi8(chunk, quote));
    if (_mm_movemask_epi8(special) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p - (in - last)), chunk);
      return p + (end - in);
    }
  }
#endif
  while (end - in >= 8) {
    uint64_t word;
    std::memcpy(&word, in, 8);
    if ((hasByte(word, '\\') | hasByte(word, '\n') | (escapeQuote ? hasByte(word, '"') : 0)) != 0) {
      break;
    }
    std::memcpy(p, in, 8);
    p += 8;
    in += 8;
  }
  for (; in < end; ++in) {
    const char c = *in;
    if (c == '\\') {
      *p++ = '\\';
      *p++ = '\\';
    } else if (c == '\n') {
      *p++ = '\\';
      *p++ = 'n';
    } else if (c == '"' && escapeQuote) {
      *p++ = '\\';
      *p++ = '"';
    } else {
      *p++ = c;
    }
  }
  return p;
}

char* writeText(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// Appends what write puts at its pointer, given room for at most bound bytes.
template <class Write>
void appendBounded(std::string& out, size_t bound, Write write) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + bound, [&](char* data, size_t) {
    return static_cast<size_t>(write(data + old) - data);
  });
}

// The label added to summary and bucket lines: `quantile` or `le` with its number.
struct ExtraLabel {
  std::string_view name;
  double value;
};

// The most bytes the label pairs of the metric can take, escaping included.
size_t labelsBound(const Metric& metric) {
  size_t bound = 2;
  for (const LabelPair& label : metric.label) {
    bound +=
        (label.name ? label.name->size() : 0) + 2 * (label.value ? label.value->size() : 0) + 4;
  }
  return bound;
}

// The most bytes one sample line of the metric takes: name, the longest suffix, labels, the
// extra label with its number, the value, a timestamp and separators.
size_t sampleBound(std::string_view name, size_t labelRoom) {
  constexpr size_t kLongestSuffix = 7;                    // "_bucket"
  constexpr size_t kExtraLabel = 8 + 4 + kMaxNumberText;  // quantile="...",
  return name.size() + kLongestSuffix + labelRoom + kExtraLabel + kMaxNumberText + 24 + 4;
}

// Writes one sample line at p, which has room for sampleBound bytes, and returns its end.
char* writeSample(char* p, std::string_view name, std::string_view suffix, const Metric& metric,
                  const ExtraLabel* extra, double value) {
  p = writeText(p, name);
  p = writeText(p, suffix);
  if (!metric.label.empty() || extra != nullptr) {
    *p++ = '{';
    bool first = true;
    for (const LabelPair& label : metric.label) {
      if (!first) *p++ = ',';
      first = false;
      if (label.name) p = writeText(p, *label.name);
      *p++ = '=';
      *p++ = '"';
      if (label.value) p = writeEscaped(p, *label.value, true);
      *p++ = '"';
    }
    if (extra != nullptr) {
      if (!first) *p++ = ',';
      p = writeText(p, extra->name);
      *p++ = '=';
      *p++ = '"';
      p = writeTextNumber(p, extra->value);
      *p++ = '"';
    }
    *p++ = '}';
  }
  *p++ = ' ';
  p = writeTextNumber(p, value);
  if (metric.timestampMs) {
    *p++ = ' ';
    p = std::to_chars(p, p + 24, *metric.timestampMs).ptr;
  }
  *p++ = '\n';
  return p;
}

// The sample lines a metric gives in a family of this type; 0 when it lacks the value part.
size_t sampleLines(const Metric& metric, MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return metric.counter ? 1 : 0;
    case MetricType::kGauge:
      return metric.gauge ? 1 : 0;
    case MetricType::kUntyped:
      return metric.untyped ? 1 : 0;
    case MetricType::kSummary:
      return metric.summary ? metric.summary->quantile.size() + 2 : 0;
    case MetricType::kHistogram:
      return metric.histogram ? metric.histogram->bucket.size() + 3 : 0;
  }
  return 0;
}

double countValue(const std::optional<uint64_t>& count) {
  return static_cast<double>(count.value_or(0));
}

Result<void> missingValue(std::string_view kind, std::string_view name, const Metric& metric) {
  return fail("expected ", kind, " in metric ", name, " ", compactText(metric));
}

}  // namespace

void appendEscapedHelp(std::string& out, std::string_view help) {
  appendBounded(out, 2 * help.size(), [&](char* p) { return writeEscaped(p, help, false); });
}

void appendEscapedLabelValue(std::string& out, std::string_view value) {
  appendBounded(out, 2 * value.size(), [&](char* p) { return writeEscaped(p, value, true); });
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

  const std::string_view help = family.help ? std::string_view(*family.help) : std::string_view();
  // The whole family is written into room reserved once.
  size_t bound = 2 * name.size() + 2 * help.size() + 32;
  for (const Metric& metric : family.metric) {
    bound += sampleLines(metric, type) * sampleBound(name, labelsBound(metric));
  }
  std::optional<Result<void>> failure;
  appendBounded(out, bound, [&](char* p) {
    if (family.help) {
      p = writeText(p, "# HELP ");
      p = writeText(p, name);
      *p++ = ' ';
      p = writeEscaped(p, help, false);
      *p++ = '\n';
    }
    p = writeText(p, "# TYPE ");
    p = writeText(p, name);
    p = writeText(p, typeWord);

    // A metric without the family's value part ends the family there; the lines before it
    // stay.
    for (const Metric& metric : family.metric) {
      auto missing = [&](std::string_view kind) {
        failure = missingValue(kind, name, metric);
        return p;
      };
      switch (type) {
        case MetricType::kCounter:
          if (!metric.counter) return missing("counter");
          p = writeSample(p, name, "", metric, nullptr, metric.counter->value.value_or(0));
          break;
        case MetricType::kGauge:
          if (!metric.gauge) return missing("gauge");
          p = writeSample(p, name, "", metric, nullptr, metric.gauge->value.value_or(0));
          break;
        case MetricType::kUntyped:
          if (!metric.untyped) return missing("untyped");
          p = writeSample(p, name, "", metric, nullptr, metric.untyped->value.value_or(0));
          break;
        case MetricType::kSummary: {
          if (!metric.summary) return missing("summary");
          const Summary& s = *metric.summary;
          for (const Quantile& q : s.quantile) {
            const ExtraLabel quantile{"quantile", q.quantile.value_or(0)};
            p = writeSample(p, name, "", metric, &quantile, q.value.value_or(0));
          }
          p = writeSample(p, name, "_sum", metric, nullptr, s.sampleSum.value_or(0));
          p = writeSample(p, name, "_count", metric, nullptr, countValue(s.sampleCount));
          break;
        }
        case MetricType::kHistogram: {
          if (!metric.histogram) return missing("histogram");
          const Histogram& h = *metric.histogram;
          bool infSeen = false;
          for (const Bucket& b : h.bucket) {
            const ExtraLabel le{"le", b.upperBound.value_or(0)};
            infSeen = infSeen || (std::isinf(le.value) && le.value > 0);
            p = writeSample(p, name, "_bucket", metric, &le, countValue(b.cumulativeCount));
          }
          if (!infSeen) {
            const ExtraLabel le{"le", std::numeric_limits<double>::infinity()};
            p = writeSample(p, name, "_bucket", metric, &le, countValue(h.sampleCount));
          }
          p = writeSample(p, name, "_sum", metric, nullptr, h.sampleSum.value_or(0));
          p = writeSample(p, name, "_count", metric, nullptr, countValue(h.sampleCount));
          break;
        }
      }
    }
    return p;
  });
  if (failure) return *failure;
  return {};
}

}  // namespace voltkeeper::metrics
