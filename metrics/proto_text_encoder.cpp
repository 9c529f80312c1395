/*
 * Renders metric families and single metrics as protocol-buffer text. The public functions differ
 * in the layout they choose, the record they start from and whether a line feed is added; the
 * field order is fixed once, in writeFamily and writeMetric, for both layouts. Those two walk the
 * record and hand each field to a TextWriter, which skips unset fields and puts in the separators
 * and indentation.
 */
#include "metrics/proto_text_encoder.h"

#include <cstdint>

#include "metrics/number.h"

namespace voltkeeper::metrics {

namespace {

void appendTypeName(std::string& out, MetricType type) {
  // There is no default case: a value outside the enumerators falls out of the switch and is
  // written as its number, so no type is lost from the output.
  switch (type) {
    case MetricType::kCounter:
      out.append("COUNTER");
      return;
    case MetricType::kGauge:
      out.append("GAUGE");
      return;
    case MetricType::kSummary:
      out.append("SUMMARY");
      return;
    case MetricType::kUntyped:
      out.append("UNTYPED");
      return;
    case MetricType::kHistogram:
      out.append("HISTOGRAM");
      return;
  }
  appendInteger(out, static_cast<int32_t>(type));
}

// Writes fields in one of the two layouts. Multi-line: "name: value\n" and "name: <\n" ...
// ">\n", indented by two spaces per level. Compact: "name:value " and "name:<" ... "> ".
class TextWriter {
 public:
  // Holds a reference to out, so the string must outlive the writer. The layout is fixed for the
  // writer's lifetime.
  TextWriter(std::string& out, bool compact) : out_(out), compact_(compact) {}

  void string(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    start(name);
    appendProtoTextString(out_, *value);
    end();
  }
  void number(std::string_view name, const std::optional<double>& value) {
    if (!value) return;
    start(name);
    appendProtoTextDouble(out_, *value);
    end();
  }
  void count(std::string_view name, const std::optional<uint64_t>& value) {
    if (!value) return;
    start(name);
    appendUnsigned(out_, *value);
    end();
  }
  void integer(std::string_view name, const std::optional<int64_t>& value) {
    if (!value) return;
    start(name);
    appendInteger(out_, *value);
    end();
  }
  void type(std::string_view name, const std::optional<MetricType>& value) {
    if (!value) return;
    start(name);
    appendTypeName(out_, *value);
    end();
  }
  // Every open needs a matching close. The depth is unsigned, so a surplus close would wrap it
  // round and ask for an enormous indent in the multi-line layout.
  void open(std::string_view name) {
    indent();
    out_.append(name);
    out_.append(compact_ ? ":<" : ": <\n");
    ++depth_;
  }
  void close() {
    // The depth drops before the indent is written, so that the closing bracket lines up with the
    // name that opened the message.
    --depth_;
    indent();
    out_.append(compact_ ? "> " : ">\n");
  }

 private:
  void indent() {
    if (!compact_) out_.append(2 * depth_, ' ');
  }
  void start(std::string_view name) {
    indent();
    out_.append(name);
    out_.append(compact_ ? ":" : ": ");
  }
  // In the compact layout the separator follows every field, the last one included, which is why
  // compact text ends in a space.
  void end() { out_.push_back(compact_ ? ' ' : '\n'); }

  std::string& out_;
  bool compact_;
  size_t depth_ = 0;
};

template <class Value>
void writeValue(TextWriter& w, std::string_view name, const std::optional<Value>& part) {
  // Only an absent part is skipped. A part that is present without a value still appears, as an
  // empty pair of brackets.
  if (!part) return;
  w.open(name);
  w.number("value", part->value);
  w.close();
}

// Fields in declaration order, which puts timestamp_ms after the histogram.
void writeMetric(TextWriter& w, const Metric& metric) {
  for (const LabelPair& label : metric.label) {
    w.open("label");
    w.string("name", label.name);
    w.string("value", label.value);
    w.close();
  }
  writeValue(w, "gauge", metric.gauge);
  writeValue(w, "counter", metric.counter);
  if (metric.summary) {
    w.open("summary");
    w.count("sample_count", metric.summary->sampleCount);
    w.number("sample_sum", metric.summary->sampleSum);
    for (const Quantile& q : metric.summary->quantile) {
      w.open("quantile");
      w.number("quantile", q.quantile);
      w.number("value", q.value);
      w.close();
    }
    w.close();
  }
  writeValue(w, "untyped", metric.untyped);
  if (metric.histogram) {
    w.open("histogram");
    w.count("sample_count", metric.histogram->sampleCount);
    w.number("sample_sum", metric.histogram->sampleSum);
    for (const Bucket& b : metric.histogram->bucket) {
      w.open("bucket");
      w.count("cumulative_count", b.cumulativeCount);
      w.number("upper_bound", b.upperBound);
      w.close();
    }
    w.close();
  }
  w.integer("timestamp_ms", metric.timestampMs);
}

void writeFamily(TextWriter& w, const MetricFamily& family) {
  w.string("name", family.name);
  w.string("help", family.help);
  w.type("type", family.type);
  for (const Metric& metric : family.metric) {
    w.open("metric");
    writeMetric(w, metric);
    w.close();
  }
}

}  // namespace

void encodeProtoText(const MetricFamily& family, std::string& out) {
  TextWriter w(out, false);
  writeFamily(w, family);
  // The last field has already ended its own line, so this line feed produces the empty line
  // between families.
  out.push_back('\n');
}

void encodeProtoCompact(const MetricFamily& family, std::string& out) {
  TextWriter w(out, true);
  writeFamily(w, family);
  out.push_back('\n');
}

std::string compactText(const Metric& metric) {
  std::string out;
  TextWriter w(out, true);
  writeMetric(w, metric);
  return out;
}

std::string compactText(const MetricFamily& family) {
  std::string out;
  TextWriter w(out, true);
  writeFamily(w, family);
  return out;
}

void appendProtoTextString(std::string& out, std::string_view text) {
  out.push_back('"');
  // Runs of bytes that need no escape are copied in one append.
  size_t plainFrom = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Read as unsigned, because bytes from 0x80 up may be negative as char, and the shifts below
    // need the range 0 to 255.
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool plain = byte >= 0x20 && byte <= 0x7e && byte != '"' && byte != '\\';
    if (plain) continue;
    out.append(text.substr(plainFrom, i - plainFrom));
    // The next run starts after the escaped byte. For a, line feed, b, the run "a" is copied at i
    // = 1, then the escape, and "b" is left to the append after the loop.
    plainFrom = i + 1;
    switch (byte) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default: {
        // Three digits are always written, so a digit that follows in the text cannot be read as
        // part of the escape. Byte 0xC3 gives 3, 0, 3 and comes out as \303; a zero byte comes out
        // as \000.
        const char escape[4] = {'\\', static_cast<char>('0' + (byte >> 6)),
                                static_cast<char>('0' + ((byte >> 3) & 7)),
                                static_cast<char>('0' + (byte & 7))};
        out.append(escape, 4);
      }
    }
  }
  // When the last byte was escaped, plainFrom equals the size; substr allows that and returns an
  // empty view.
  out.append(text.substr(plainFrom));
  out.push_back('"');
}

std::string typeName(MetricType type) {
  std::string out;
  appendTypeName(out, type);
  return out;
}

}  // namespace voltkeeper::metrics
