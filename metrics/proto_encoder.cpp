/*
 * Serialises a metric family into length-prefixed protocol-buffer bytes in two passes over the
 * same data. The size functions add up what each message will take, working from the innermost
 * message outwards, and the write functions then append tags, lengths and payloads through
 * WireWriter. A length goes out before its message, so the two halves must cover the same fields:
 * one added to only one of them gives a wrong length, and a reader then misparses the bytes that
 * follow.
 */
#include "metrics/proto_encoder.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace voltkeeper::metrics {

namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

// Every field number of these messages is below 16, so each tag is a single byte.
constexpr size_t kTagSize = 1;
constexpr size_t kDoubleField = kTagSize + 8;

// Each byte carries seven bits of the value, rounded up. The "| 1" makes zero count as one bit,
// since it still takes a byte: 127 gives (7 + 6) / 7 = 1, 128 gives (8 + 6) / 7 = 2, and a full
// 64-bit value gives 10.
size_t varintSize(uint64_t value) { return static_cast<size_t>(std::bit_width(value | 1) + 6) / 7; }

// int32 and int64 fields are sign-extended to 64 bits on the wire, so a negative value takes
// ten bytes.
uint64_t wireValue(int64_t value) { return static_cast<uint64_t>(value); }

size_t varintField(uint64_t value) { return kTagSize + varintSize(value); }
// An empty string or message that is set still costs two bytes, its tag and a zero length.
size_t nestedField(size_t size) { return kTagSize + varintSize(size) + size; }

size_t stringSize(const std::optional<std::string>& s) { return s ? nestedField(s->size()) : 0; }
size_t doubleSize(const std::optional<double>& d) { return d ? kDoubleField : 0; }
size_t countSize(const std::optional<uint64_t>& c) { return c ? varintField(*c) : 0; }

size_t labelSize(const LabelPair& l) { return stringSize(l.name) + stringSize(l.value); }

template <class Value>
size_t valueSize(const Value& v) {
  return doubleSize(v.value);
}

size_t quantileSize(const Quantile& q) { return doubleSize(q.quantile) + doubleSize(q.value); }
size_t bucketSize(const Bucket& b) {
  return countSize(b.cumulativeCount) + doubleSize(b.upperBound);
}

size_t summarySize(const Summary& s) {
  size_t size = countSize(s.sampleCount) + doubleSize(s.sampleSum);
  for (const Quantile& q : s.quantile) size += nestedField(quantileSize(q));
  return size;
}

size_t histogramSize(const Histogram& h) {
  size_t size = countSize(h.sampleCount) + doubleSize(h.sampleSum);
  for (const Bucket& b : h.bucket) size += nestedField(bucketSize(b));
  return size;
}

size_t metricSize(const Metric& m) {
  size_t size = 0;
  for (const LabelPair& l : m.label) size += nestedField(labelSize(l));
  if (m.gauge) size += nestedField(valueSize(*m.gauge));
  if (m.counter) size += nestedField(valueSize(*m.counter));
  if (m.summary) size += nestedField(summarySize(*m.summary));
  if (m.untyped) size += nestedField(valueSize(*m.untyped));
  if (m.timestampMs) size += varintField(wireValue(*m.timestampMs));
  if (m.histogram) size += nestedField(histogramSize(*m.histogram));
  return size;
}

size_t familySize(const MetricFamily& f) {
  size_t size = stringSize(f.name) + stringSize(f.help);
  if (f.type) size += varintField(wireValue(static_cast<int32_t>(*f.type)));
  for (const Metric& m : f.metric) size += nestedField(metricSize(m));
  return size;
}

class WireWriter {
 public:
  explicit WireWriter(std::string& out) : out_(out) {}

  void varint(uint64_t value) {
    // Ten groups of seven bits are enough for 64 bits. The low group goes first, and every byte
    // but the last has its high bit set, so 300 becomes AC 02 in hex.
    char buffer[10];
    size_t n = 0;
    while (value >= 0x80) {
      buffer[n++] = static_cast<char>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    buffer[n++] = static_cast<char>(value);
    out_.append(buffer, n);
  }
  // Keeps a single byte, which is enough up to field 15. A field 16 would need a two-byte tag,
  // both here and in the sizes built on kTagSize.
  void tag(uint32_t field, WireType type) { out_.push_back(static_cast<char>(field << 3 | type)); }
  void nested(uint32_t field, size_t size) {
    tag(field, kLengthDelimited);
    varint(size);
  }
  void string(uint32_t field, const std::optional<std::string>& s) {
    if (!s) return;
    nested(field, s->size());
    out_.append(*s);
  }
  void number(uint32_t field, const std::optional<double>& d) {
    if (!d) return;
    tag(field, kFixed64);
    uint64_t bits = std::bit_cast<uint64_t>(*d);
    char bytes[8];
    // Shifting puts the low byte first whatever the byte order of the host, so 1.0 is six zero
    // bytes, then F0 3F.
    for (char& b : bytes) {
      b = static_cast<char>(bits & 0xff);
      bits >>= 8;
    }
    out_.append(bytes, 8);
  }
  void count(uint32_t field, const std::optional<uint64_t>& c) {
    if (!c) return;
    tag(field, kVarint);
    varint(*c);
  }
  void integer(uint32_t field, int64_t value) {
    tag(field, kVarint);
    varint(wireValue(value));
  }

 private:
  std::string& out_;
};

template <class Value>
void writeValue(WireWriter& w, uint32_t field, const std::optional<Value>& part) {
  if (!part) return;
  w.nested(field, valueSize(*part));
  w.number(1, part->value);
}

void writeMetric(WireWriter& w, const Metric& m) {
  for (const LabelPair& l : m.label) {
    w.nested(1, labelSize(l));
    w.string(1, l.name);
    w.string(2, l.value);
  }
  writeValue(w, 2, m.gauge);
  writeValue(w, 3, m.counter);
  if (m.summary) {
    w.nested(4, summarySize(*m.summary));
    w.count(1, m.summary->sampleCount);
    w.number(2, m.summary->sampleSum);
    for (const Quantile& q : m.summary->quantile) {
      w.nested(3, quantileSize(q));
      w.number(1, q.quantile);
      w.number(2, q.value);
    }
  }
  writeValue(w, 5, m.untyped);
  if (m.timestampMs) w.integer(6, *m.timestampMs);
  if (m.histogram) {
    w.nested(7, histogramSize(*m.histogram));
    w.count(1, m.histogram->sampleCount);
    w.number(2, m.histogram->sampleSum);
    for (const Bucket& b : m.histogram->bucket) {
      w.nested(3, bucketSize(b));
      w.count(1, b.cumulativeCount);
      w.number(2, b.upperBound);
    }
  }
}

}  // namespace

// Appends after whatever out already holds, so families can be written back to back. A family with
// only the name "a" set becomes 03 0A 01 61: message length, tag, string length, letter.
void encodeDelimited(const MetricFamily& family, std::string& out) {
  WireWriter w(out);
  w.varint(familySize(family));
  w.string(1, family.name);
  w.string(2, family.help);
  if (family.type) w.integer(3, static_cast<int32_t>(*family.type));
  for (const Metric& m : family.metric) {
    // Sizes are not cached: they are computed again at each level on the way down, so the family
    // must not change during the call.
    w.nested(4, metricSize(m));
    writeMetric(w, m);
  }
}

}  // namespace voltkeeper::metrics
