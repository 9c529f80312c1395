// The four encoders on families built from fuzz bytes. Every family must come out of the
// delimited encoder as bytes that an independent wire decoder reads back into the same records,
// and out of the compact text encoder as the multi-line text form on one line. A family that
// the text format can carry (a name, metrics, a known type, each metric with its type's value
// part) must encode in it, and the text must parse back into the expected sample lines with
// every number in its canonical form; any other family must fail with the matching error.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "metrics/format.h"
#include "metrics/model.h"

namespace {

using namespace voltkeeper::metrics;
using voltkeeper::Result;
using voltkeeper::fuzz::Input;
using voltkeeper::fuzz::printable;

constexpr size_t kMaxInput = 4096;
// Metric names may begin with a colon and label names may not, as in the Prometheus data model;
// that is the one difference between these two sets.
constexpr std::string_view kMetricNameStart =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_:";
constexpr std::string_view kLabelNameStart = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";

// ---- building a family --------------------------------------------------------------------

std::optional<double> maybeNumber(Input& in) {
  // An unset field is a case of its own: the wire form leaves it out, and sameDouble tells it from
  // a field set to zero.
  if (in.chance(1)) return std::nullopt;
  return in.number();
}

std::optional<uint64_t> maybeCount(Input& in) {
  if (in.chance(1)) return std::nullopt;
  // Small counts come from one byte and large ones from all 64 bits. Counts above 2^53 matter
  // because expectedSamples turns them into doubles, which rounds them.
  return in.chance(4) ? in.byte() : in.u64();
}

// Draws labels, value parts and a timestamp from the input in a fixed order. The type is the
// family's effective one and may be a number outside 0 to 4, in which case the usual choice is no
// value part at all.
Metric buildMetric(Input& in, MetricType type) {
  Metric metric;
  // The count is drawn once, in the initializer, and then run down. Drawn in the condition, it
  // would consume input on each round and change the length on the way.
  for (size_t i = in.below(4); i > 0; --i) {
    LabelPair pair;
    // Gathered metrics always have both; unset ones still have to survive the wire.
    if (!in.chance(1)) pair.name = in.name(kLabelNameStart, 6);
    if (!in.chance(1)) pair.value = in.bytes(12);
    metric.label.push_back(std::move(pair));
  }
  // Mostly the value part of the family's type alone; sometimes none, or others beside it.
  uint8_t parts = in.byte();
  int own = static_cast<int>(type);
  // Below 200 the byte is replaced by the single bit of the family's type: type 4 gives 1 << 4 =
  // 16, the histogram bit tested below. From 200 up its own low five bits decide, so 200 gives
  // untyped only and 255 gives all five. The range test also keeps odd types such as -1 out of the
  // shift.
  if (parts < 200) {
    parts = static_cast<uint8_t>(own >= 0 && own <= 4 ? 1u << own : 0u);
  }
  if (parts & 1) metric.counter = CounterValue{maybeNumber(in)};
  if (parts & 2) metric.gauge = GaugeValue{maybeNumber(in)};
  if (parts & 4) {
    // Braces evaluate their elements from left to right, so the count is drawn before the sum. As
    // arguments in parentheses the order would be up to the compiler, and one input could build
    // different families.
    Summary summary{maybeCount(in), maybeNumber(in), {}};
    for (size_t i = in.below(4); i > 0; --i) {
      summary.quantile.push_back(Quantile{maybeNumber(in), maybeNumber(in)});
    }
    metric.summary = std::move(summary);
  }
  if (parts & 8) metric.untyped = UntypedValue{maybeNumber(in)};
  if (parts & 16) {
    Histogram histogram{maybeCount(in), maybeNumber(in), {}};
    for (size_t i = in.below(4); i > 0; --i) {
      std::optional<double> bound = maybeNumber(in);
      // Replaces the drawn bound with +Inf, so that histograms which already hold an infinite
      // bucket occur as well as those for which the text form must add one.
      if (in.chance(2)) bound = std::numeric_limits<double>::infinity();
      histogram.bucket.push_back(Bucket{maybeCount(in), bound});
    }
    metric.histogram = std::move(histogram);
  }
  // The cast lets timestamps be negative, so the sign has to survive both the varint and the
  // decimal text.
  if (in.chance(2)) metric.timestampMs = static_cast<int64_t>(in.u64());
  return metric;
}

// Builds a family that may be incomplete on purpose: name, help, type and metrics can each be
// missing. checkTextFormat works out from the result which families the text format must refuse.
MetricFamily buildFamily(Input& in) {
  MetricFamily family;
  uint8_t shape = in.byte();
  // Shapes whose low four bits are zero give no usable name: 0 leaves it unset and 16 makes it
  // empty. The wire form must tell these two apart, while the text format refuses both.
  if (shape % 16 != 0) family.name = in.name(kMetricNameStart, 10);
  else if (shape & 16) family.name = "";
  if (!in.chance(1)) family.help = in.bytes(24);
  uint8_t type = in.byte();
  // Bytes 0 to 239 spread evenly over the five known types, 240 to 249 pick a number outside them,
  // and 250 to 255 leave the type unset.
  if (type < 240) {
    family.type = static_cast<MetricType>(type % 5);
  } else if (type < 250) {
    // The neighbours of the known range on both sides, a value far from it, and the two limits of
    // the 32-bit field. The negative ones test the sign extension that decodeDelimited undoes.
    static constexpr int32_t kOdd[] = {5, -1, 1000, INT32_MIN, INT32_MAX};
    family.type = static_cast<MetricType>(kOdd[type % 5]);
  }
  // An unset type counts as counter. checkTextFormat and expectedSamples use the same default, and
  // the three have to agree.
  MetricType effective = family.type.value_or(MetricType::kCounter);
  for (size_t i = in.below(5); i > 0; --i) family.metric.push_back(buildMetric(in, effective));
  return family;
}

// ---- comparing records --------------------------------------------------------------------

bool sameDouble(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Comparing bits makes a NaN equal to itself and keeps 0 apart from -0; the == operator on
  // doubles would do the opposite in both cases.
  return !a || std::bit_cast<uint64_t>(*a) == std::bit_cast<uint64_t>(*b);
}

// Serves the counter, gauge and untyped parts, which are separate types with a value field each. A
// part that is present with no value differs from a part that is absent.
template <class T>
bool sameValue(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || sameDouble(a->value, b->value);
}

// Labels, quantiles and buckets are compared by position, so an encoder that reorders them fails.
// Strings, counts and timestamps are compared as optionals, which keeps unset apart from empty or
// zero.
bool sameMetric(const Metric& a, const Metric& b) {
  if (a.label.size() != b.label.size()) return false;
  for (size_t i = 0; i < a.label.size(); ++i) {
    if (a.label[i].name != b.label[i].name || a.label[i].value != b.label[i].value) return false;
  }
  if (!sameValue(a.gauge, b.gauge) || !sameValue(a.counter, b.counter) ||
      !sameValue(a.untyped, b.untyped) || a.timestampMs != b.timestampMs) {
    return false;
  }
  if (a.summary.has_value() != b.summary.has_value()) return false;
  // The presence test above has already made both sides agree, so checking one is enough to
  // dereference both. The histogram below follows the same pattern.
  if (a.summary) {
    const Summary& x = *a.summary;
    const Summary& y = *b.summary;
    if (x.sampleCount != y.sampleCount || !sameDouble(x.sampleSum, y.sampleSum) ||
        x.quantile.size() != y.quantile.size()) {
      return false;
    }
    for (size_t i = 0; i < x.quantile.size(); ++i) {
      if (!sameDouble(x.quantile[i].quantile, y.quantile[i].quantile) ||
          !sameDouble(x.quantile[i].value, y.quantile[i].value)) {
        return false;
      }
    }
  }
  if (a.histogram.has_value() != b.histogram.has_value()) return false;
  if (a.histogram) {
    const Histogram& x = *a.histogram;
    const Histogram& y = *b.histogram;
    if (x.sampleCount != y.sampleCount || !sameDouble(x.sampleSum, y.sampleSum) ||
        x.bucket.size() != y.bucket.size()) {
      return false;
    }
    for (size_t i = 0; i < x.bucket.size(); ++i) {
      if (x.bucket[i].cumulativeCount != y.bucket[i].cumulativeCount ||
          !sameDouble(x.bucket[i].upperBound, y.bucket[i].upperBound)) {
        return false;
      }
    }
  }
  return true;
}

// Metrics must come back in their original order, and an unset name, help or type must come back
// unset, not as its default.
bool sameFamily(const MetricFamily& a, const MetricFamily& b) {
  if (a.name != b.name || a.help != b.help || a.type != b.type) return false;
  if (a.metric.size() != b.metric.size()) return false;
  for (size_t i = 0; i < a.metric.size(); ++i) {
    if (!sameMetric(a.metric[i], b.metric[i])) return false;
  }
  return true;
}

// ---- an independent reader of the wire format ---------------------------------------------

// Reads one message's fields, insisting on ascending field numbers (a repeated field may
// repeat its number) and on the wire type each field must have.
class WireReader {
 public:
  // The reader keeps a view, so the bytes must outlive it. A nested message gets a reader of its
  // own, which starts the ascending order afresh.
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}

  // The position never passes the end, because each read checks what is left before it moves. The
  // subtractions in bytes and fixed64 rely on that to avoid wrapping around.
  bool done() const { return pos_ == bytes_.size(); }

  // Reads seven bits per byte, lowest group first, until a byte without the high bit: AC 02 gives
  // 44 + (2 << 7) = 300. Ten bytes suffice for 64 bits. On failure the position has already moved
  // and value holds a partial result, so callers must give up on the message.
  bool varint(uint64_t& value, int maxBytes = 10) {
    value = 0;
    for (int i = 0; i < maxBytes; ++i) {
      if (pos_ == bytes_.size()) return false;
      auto b = static_cast<uint8_t>(bytes_[pos_++]);
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  // The next field's number and wire type; fails on a number below the previous one.
  bool key(uint32_t& field, uint32_t& wire) {
    // The low three bits are the wire type and the rest is the field number: a key of 26 is field
    // 3 with wire type 2. Field number 0 passes the order test here and is refused by the message
    // handlers.
    uint64_t k = 0;
    if (!varint(k)) return false;
    field = static_cast<uint32_t>(k >> 3);
    wire = static_cast<uint32_t>(k & 7);
    if (field < lastField_) return false;
    lastField_ = field;
    return true;
  }

  bool bytes(std::string_view& out) {
    uint64_t length = 0;
    // The length is compared as a 64-bit number against the bytes left, before any narrowing, so a
    // huge length cannot wrap into an acceptable one.
    if (!varint(length) || length > bytes_.size() - pos_) return false;
    // Within what is left, so it fits a size_t also where that has 32 bits.
    const auto size = static_cast<std::size_t>(length);
    // The result is a view into the same buffer, with no copy; decodeString makes the copy that
    // the records keep.
    out = bytes_.substr(pos_, size);
    pos_ += size;
    return true;
  }

  bool fixed64(double& out) {
    if (bytes_.size() - pos_ < 8) return false;
    uint64_t bits = 0;
    // The wire order is little-endian. Starting from the last byte and shifting up gives the same
    // value whatever the byte order of the host.
    for (int i = 7; i >= 0; --i) bits = bits << 8 | static_cast<uint8_t>(bytes_[pos_ + i]);
    pos_ += 8;
    out = std::bit_cast<double>(bits);
    return true;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
  // Highest field number so far in this message. Equal numbers are let through, since a repeated
  // field such as a label writes its key once per element.
  uint32_t lastField_ = 0;
};

// The wire types this reader accepts, as found in the low three bits of a key.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLength = 2;

// Checks the wire type before reading and sets out only on success, so an optional that holds a
// value proves the field was on the wire. decodeCount and decodeString work the same way.
bool decodeDouble(WireReader& r, uint32_t wire, std::optional<double>& out) {
  double value = 0;
  if (wire != kFixed64 || !r.fixed64(value)) return false;
  out = value;
  return true;
}

bool decodeCount(WireReader& r, uint32_t wire, std::optional<uint64_t>& out) {
  uint64_t value = 0;
  if (wire != kVarint || !r.varint(value)) return false;
  out = value;
  return true;
}

bool decodeString(WireReader& r, uint32_t wire, std::optional<std::string>& out) {
  std::string_view value;
  if (wire != kLength || !r.bytes(value)) return false;
  out = std::string(value);
  return true;
}

// Runs handle once per field, right after its key. The handler must consume exactly that field's
// value, or the next key is read from the wrong place; returning false ends the decoding. Empty
// input is a valid message with no fields.
template <class Handler>
bool decodeMessage(std::string_view bytes, Handler handle) {
  WireReader r(bytes);
  while (!r.done()) {
    uint32_t field = 0;
    uint32_t wire = 0;
    if (!r.key(field, wire) || !handle(r, field, wire)) return false;
  }
  return true;
}

// Takes the payload out first and decodes it on its own, so a nested field cannot read past its
// message into the parent's bytes.
template <class Handler>
bool decodeNested(WireReader& r, uint32_t wire, Handler handle) {
  std::string_view bytes;
  return wire == kLength && r.bytes(bytes) && decodeMessage(bytes, handle);
}

// Counter, gauge and untyped messages have one layout: a single double as field 1.
bool decodeSingleValue(WireReader& r, uint32_t wire, std::optional<double>& value) {
  return decodeNested(r, wire, [&](WireReader& m, uint32_t field, uint32_t w) {
    return field == 1 && decodeDouble(m, w, value);
  });
}

// Dispatches on the field numbers of the metric message. Each case hands its payload to a nested
// handler that fills the record in place; any number the model does not have makes the whole
// decoding fail.
bool decodeMetric(WireReader& r, uint32_t wire, Metric& metric) {
  return decodeNested(r, wire, [&](WireReader& m, uint32_t field, uint32_t w) {
    switch (field) {
      case 1: {
        LabelPair pair;
        // The pair is added before its bytes are read, so a label with neither name nor value
        // still counts. The reference stays valid because nothing else is added to the vector
        // while this pair is decoded.
        metric.label.push_back(pair);
        LabelPair& target = metric.label.back();
        return decodeNested(m, w, [&](WireReader& l, uint32_t f, uint32_t lw) {
          if (f == 1) return decodeString(l, lw, target.name);
          if (f == 2) return decodeString(l, lw, target.value);
          return false;
        });
      }
      case 2:
        // Creating the part before reading its value keeps an empty message distinct from a
        // missing one: the gauge is present and its value unset. The other parts do the same.
        metric.gauge.emplace();
        return decodeSingleValue(m, w, metric.gauge->value);
      case 3:
        metric.counter.emplace();
        return decodeSingleValue(m, w, metric.counter->value);
      case 4:
        metric.summary.emplace();
        return decodeNested(m, w, [&](WireReader& s, uint32_t f, uint32_t sw) {
          Summary& summary = *metric.summary;
          if (f == 1) return decodeCount(s, sw, summary.sampleCount);
          if (f == 2) return decodeDouble(s, sw, summary.sampleSum);
          if (f != 3) return false;
          // As with labels, the element exists before its fields are read, and q stays valid
          // because the inner handler does not grow the vector.
          summary.quantile.emplace_back();
          Quantile& q = summary.quantile.back();
          return decodeNested(s, sw, [&](WireReader& qr, uint32_t qf, uint32_t qw) {
            if (qf == 1) return decodeDouble(qr, qw, q.quantile);
            if (qf == 2) return decodeDouble(qr, qw, q.value);
            return false;
          });
        });
      case 5:
        metric.untyped.emplace();
        return decodeSingleValue(m, w, metric.untyped->value);
      case 6: {
        uint64_t bits = 0;
        if (w != kVarint || !m.varint(bits)) return false;
        // A negative timestamp travels as its 64-bit two's complement, which this cast turns back.
        metric.timestampMs = static_cast<int64_t>(bits);
        return true;
      }
      case 7:
        metric.histogram.emplace();
        return decodeNested(m, w, [&](WireReader& h, uint32_t f, uint32_t hw) {
          Histogram& histogram = *metric.histogram;
          if (f == 1) return decodeCount(h, hw, histogram.sampleCount);
          if (f == 2) return decodeDouble(h, hw, histogram.sampleSum);
          if (f != 3) return false;
          histogram.bucket.emplace_back();
          Bucket& b = histogram.bucket.back();
          return decodeNested(h, hw, [&](WireReader& br, uint32_t bf, uint32_t bw) {
            if (bf == 1) return decodeCount(br, bw, b.cumulativeCount);
            if (bf == 2) return decodeDouble(br, bw, b.upperBound);
            return false;
          });
        });
      default:
        return false;
    }
  });
}

// The one length-prefixed family that the delimited form of one family must be.
std::optional<MetricFamily> decodeDelimited(std::string_view bytes) {
  // The length prefix: a varint of at most five bytes, followed by exactly that many bytes.
  uint64_t length = 0;
  size_t prefixSize = 0;
  while (true) {
    // Output with no bytes at all fails here. A family with no field set must still give one zero
    // byte, a prefix announcing a message of length 0.
    if (prefixSize == bytes.size() || prefixSize == 5) return std::nullopt;
    auto b = static_cast<uint8_t>(bytes[prefixSize]);
    length |= static_cast<uint64_t>(b & 0x7f) << (7 * prefixSize);
    ++prefixSize;
    if (!(b & 0x80)) break;
  }
  if (length != bytes.size() - prefixSize) return std::nullopt;
  MetricFamily family;
  bool ok = decodeMessage(bytes.substr(prefixSize), [&](WireReader& r, uint32_t field,
                                                        uint32_t wire) {
    switch (field) {
      case 1:
        return decodeString(r, wire, family.name);
      case 2:
        return decodeString(r, wire, family.help);
      case 3: {
        uint64_t value = 0;
        if (wire != kVarint || !r.varint(value)) return false;
        // Negative enum numbers are sign-extended to 64 bits on the wire: -1 arrives as 2^64 - 1,
        // becomes -1 as a signed 64-bit number and stays -1 when narrowed to 32 bits.
        family.type = static_cast<MetricType>(static_cast<int32_t>(static_cast<int64_t>(value)));
        return true;
      }
      case 4:
        family.metric.emplace_back();
        return decodeMetric(r, wire, family.metric.back());
      default:
        return false;
    }
  });
  if (!ok) return std::nullopt;
  return family;
}

// ---- an independent reader of the text format ---------------------------------------------

// The canonical text of a number: shortest round-trip digits, plain notation for decimal
// exponents from -4 to 5, otherwise d.ddde+XX.
std::string canonicalNumber(double value) {
  // The special values go first, because the digit handling below expects a mantissa and an
  // exponent.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Catches -0 as well, since it compares equal to 0; to_chars would keep its sign.
  if (value == 0) return "0";
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. The
  // longest such text has 24 characters, as in -1.7976931348623157e+308, so the buffer is large
  // enough.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<size_t>(result.ptr - buffer));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  // Leaves only the significant digits: 123.45 arrives as 1.2345e+02 and gives "12345" with
  // exponent 2.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi needs a terminated string, which a view into the buffer is not, hence the copy. It
  // accepts the sign and the leading zero of "+02".
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exponent >= -4 && exponent <= 5) {
    // The zeros between the point and the first digit number one less than the size of the
    // exponent: 0.00123 is 1.23e-03, so two zeros and then 123.
    if (exponent < 0) return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    auto whole = static_cast<size_t>(exponent) + 1;
    // With fewer digits than whole places, zeros fill up: 1200 has digits "12" and four places, so
    // two zeros follow. Otherwise the point goes after the whole places, as in 123 and 45 for
    // 123.45.
    if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
  }
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  // The exponent has at least two digits, so 1000000 reads 1e+06, while 308 keeps its three.
  std::string magnitude = std::to_string(std::abs(exponent));
  if (magnitude.size() < 2) magnitude.insert(0, "0");
  return out + (exponent < 0 ? "e-" : "e+") + magnitude;
}

// One sample line. The value stays as text, so comparing two samples checks the spelling of the
// number and not just its size, and NaN equals NaN. Label order counts too.
struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  std::string value;
  std::optional<int64_t> timestamp;

  bool operator==(const Sample&) const = default;
};

// Used for failure messages only. Label values can hold arbitrary bytes, so they go through
// printable.
std::string describe(const Sample& s) {
  std::string out = s.name + "{";
  for (const auto& [name, value] : s.labels) out += name + "=" + printable(value) + ",";
  out += "} " + s.value;
  if (s.timestamp) out += " @" + std::to_string(*s.timestamp);
  return out;
}

// What parseText reads back. An unset help means there was no HELP line, which differs from a HELP
// line with empty text.
struct ParsedText {
  std::optional<std::string> help;
  std::string type;
  std::vector<Sample> samples;
};

// Parses one family's text; nullopt on anything outside the format.
std::optional<ParsedText> parseText(std::string_view text, const std::string& family) {
  ParsedText parsed;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // every line ends in a line feed
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  size_t i = 0;
  // The line must carry this family's name; a HELP line for another name is an error. The line may
  // be missing, but if present it has to come before the TYPE line.
  std::string helpPrefix = "# HELP " + family + " ";
  if (i < lines.size() && lines[i].starts_with("# HELP ")) {
    if (!lines[i].starts_with(helpPrefix)) return std::nullopt;
    std::string help;
    std::string_view escaped = lines[i].substr(helpPrefix.size());
    for (size_t k = 0; k < escaped.size(); ++k) {
      if (escaped[k] != '\\') {
        help.push_back(escaped[k]);
        continue;
      }
      if (++k == escaped.size()) return std::nullopt;
      if (escaped[k] == '\\') help.push_back('\\');
      else if (escaped[k] == 'n') help.push_back('\n');
      else return std::nullopt;
    }
    parsed.help = help;
    ++i;
  }
  std::string typePrefix = "# TYPE " + family + " ";
  // The TYPE line is required, so empty output fails here as well.
  if (i == lines.size() || !lines[i].starts_with(typePrefix)) return std::nullopt;
  parsed.type = std::string(lines[i].substr(typePrefix.size()));
  ++i;
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    Sample sample;
    // Position in the line, carried from the name through the labels to the value. The name is
    // taken as it stands, since comparing it with the expected sample will reveal a wrong one.
    size_t k = 0;
    while (k < line.size() && line[k] != '{' && line[k] != ' ') sample.name.push_back(line[k++]);
    if (k < line.size() && line[k] == '{') {
      ++k;
      // Each round reads one name="value" pair and then needs a comma or the closing brace. An
      // empty {} is therefore refused, and so is a comma right before the brace.
      while (true) {
        size_t eq = line.find("=\"", k);
        if (eq == std::string_view::npos) return std::nullopt;
        std::string name(line.substr(k, eq - k));
        k = eq + 2;
        std::string value;
        // Goes character by character, because an escaped quote inside the value must not end it.
        while (true) {
          if (k >= line.size()) return std::nullopt;
          char c = line[k++];
          if (c == '"') break;
          if (c != '\\') {
            value.push_back(c);
            continue;
          }
          if (k >= line.size()) return std::nullopt;
          char next = line[k++];
          if (next == '\\') value.push_back('\\');
          else if (next == 'n') value.push_back('\n');
          else if (next == '"') value.push_back('"');
          else return std::nullopt;
        }
        sample.labels.emplace_back(std::move(name), std::move(value));
        if (k < line.size() && line[k] == ',') {
          ++k;
          continue;
        }
        if (k < line.size() && line[k] == '}') {
          ++k;
          break;
        }
        return std::nullopt;
      }
    }
    // Exactly one space separates the name or the closing brace from the value. A second one would
    // leave the value empty and be caught as a bad timestamp or a mismatch.
    if (k >= line.size() || line[k] != ' ') return std::nullopt;
    ++k;
    // With no second space there is no timestamp, and the substr below simply takes the rest of
    // the line.
    size_t space = line.find(' ', k);
    sample.value = std::string(line.substr(k, space - k));
    if (space != std::string_view::npos) {
      std::string_view stamp = line.substr(space + 1);
      int64_t value = 0;
      // The whole remainder must be one decimal number that fits 64 bits: trailing characters, a
      // leading plus and an overflow all fail.
      auto [ptr, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), value);
      if (ec != std::errc() || ptr != stamp.data() + stamp.size() || stamp.empty()) {
        return std::nullopt;
      }
      sample.timestamp = value;
    }
    parsed.samples.push_back(std::move(sample));
  }
  return parsed;
}

std::string_view typeWord(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kSummary: return "summary";
    case MetricType::kUntyped: return "untyped";
    case MetricType::kHistogram: return "histogram";
  }
  // Reached for numbers outside the five types, which the enum can hold after a cast.
  return "";
}

// Looks only at the part for the given type. Parts of other types beside it neither help nor hurt.
bool hasPartOf(const Metric& m, MetricType type) {
  switch (type) {
    case MetricType::kCounter: return m.counter.has_value();
    case MetricType::kGauge: return m.gauge.has_value();
    case MetricType::kSummary: return m.summary.has_value();
    case MetricType::kUntyped: return m.untyped.has_value();
    case MetricType::kHistogram: return m.histogram.has_value();
  }
  return false;
}

// The sample lines a text-encodable family must give.
std::vector<Sample> expectedSamples(const MetricFamily& family) {
  std::vector<Sample> out;
  // Dereferences the name here, and label names, label values and the type's own part below.
  // checkTextFormat must have ruled out families that lack one of them before calling this.
  const std::string& name = *family.name;
  for (const Metric& m : family.metric) {
    std::vector<std::pair<std::string, std::string>> labels;
    for (const LabelPair& pair : m.label) labels.emplace_back(*pair.name, *pair.value);
    // Adds one line with the metric's labels and timestamp. The extra label, quantile or le, comes
    // after the metric's own, and the comparison depends on that order.
    auto add = [&](std::string suffix, double value,
                   std::optional<std::pair<std::string, std::string>> extra = std::nullopt) {
      Sample s{name + suffix, labels, canonicalNumber(value), m.timestampMs};
      if (extra) s.labels.push_back(*extra);
      out.push_back(std::move(s));
    };
    // Counts are written as doubles, so they follow the same number rules: a count of 1000000 is
    // expected as 1e+06.
    auto count = [](const std::optional<uint64_t>& c) { return static_cast<double>(c.value_or(0)); };
    switch (family.type.value_or(MetricType::kCounter)) {
      case MetricType::kCounter: add("", m.counter->value.value_or(0)); break;
      case MetricType::kGauge: add("", m.gauge->value.value_or(0)); break;
      case MetricType::kUntyped: add("", m.untyped->value.value_or(0)); break;
      case MetricType::kSummary:
        for (const Quantile& q : m.summary->quantile) {
          add("", q.value.value_or(0),
              std::pair<std::string, std::string>("quantile", canonicalNumber(q.quantile.value_or(0))));
        }
        add("_sum", m.summary->sampleSum.value_or(0));
        add("_count", count(m.summary->sampleCount));
        break;
      case MetricType::kHistogram: {
        // A histogram must end up with a +Inf bucket. If none of its own has that bound, one more
        // line holding the sample count follows the buckets; -Inf does not count as such a bound.
        bool infinite = false;
        for (const Bucket& b : m.histogram->bucket) {
          double bound = b.upperBound.value_or(0);
          if (std::isinf(bound) && bound > 0) infinite = true;
          add("_bucket", count(b.cumulativeCount),
              std::pair<std::string, std::string>("le", canonicalNumber(bound)));
        }
        if (!infinite) {
          add("_bucket", count(m.histogram->sampleCount),
              std::pair<std::string, std::string>("le", "+Inf"));
        }
        add("_sum", m.histogram->sampleSum.value_or(0));
        add("_count", count(m.histogram->sampleCount));
        break;
      }
    }
  }
  return out;
}

// The multi-line protobuf text form folded the way the compact form is written.
std::string foldToCompact(std::string_view multiLine) {
  // Takes one line at a time, drops its indentation and joins the pieces. The lines "counter: <",
  // "  value: 1" and ">" become "counter:<value:1 > " plus a final line feed.
  std::string out;
  // The message's lines, then the one extra line feed (alone for a message with no field).
  FUZZ_CHECK(multiLine.ends_with("\n") && (multiLine.size() == 1 || multiLine.ends_with("\n\n")),
             "protobuf text ends " + printable(multiLine));
  // Drops the extra line feed. What remains is empty or made of complete lines, so the search in
  // the loop always finds an end.
  multiLine.remove_suffix(1);
  while (!multiLine.empty()) {
    size_t end = multiLine.find('\n');
    std::string_view line = multiLine.substr(0, end);
    multiLine.remove_prefix(end + 1);
    // On a blank line find_first_not_of returns npos; the minimum limits the removal to the length
    // of the line.
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    if (line == ">") {
      out += "> ";
    } else if (line.ends_with(": <")) {
      out += line.substr(0, line.size() - 3);
      out += ":<";
    } else {
      // Splits at the first colon and space, so the same two characters inside a quoted value are
      // left alone.
      size_t colon = line.find(": ");
      FUZZ_CHECK(colon != std::string_view::npos, "protobuf text line " + printable(line));
      out += line.substr(0, colon);
      out += ':';
      out += line.substr(colon + 2);
      out += ' ';
    }
  }
  return out + "\n";
}

// First works out which error, if any, the family must cause, then checks either the refusal or
// the full text read back by parseText against expectedSamples.
void checkTextFormat(const MetricFamily& family) {
  // The sink starts with content, to show that the encoder appends and neither clears nor
  // overwrites it.
  std::string out = "prefix";
  Result<void> result = encode(family, Format::kText, out);

  std::string_view expectedError;
  bool known = family.type && static_cast<int32_t>(*family.type) >= 0 &&
               static_cast<int32_t>(*family.type) <= 4;
  // The order of these tests is part of what is checked: a family with neither metrics nor name
  // must report the missing metrics. If expectedError stays empty, encoding has to succeed.
  if (family.metric.empty()) {
    expectedError = "MetricFamily has no metrics: ";
  } else if (!family.name || family.name->empty()) {
    expectedError = "MetricFamily has no name: ";
  } else if (!known && family.type) {
    // An unset type is not an unknown one. It falls through to the last branch, where it counts as
    // counter.
    expectedError = "unknown metric type ";
  } else {
    MetricType type = family.type.value_or(MetricType::kCounter);
    for (const Metric& m : family.metric) {
      if (!hasPartOf(m, type)) {
        expectedError = "expected ";
        break;
      }
    }
  }
  if (!expectedError.empty()) {
    FUZZ_CHECK(!result && result.error().text.starts_with(expectedError),
               "text encoding should fail with " + std::string(expectedError) + "..., gave " +
                   (result ? std::string("success") : printable(result.error().text)));
    // Only missing metrics and a missing name are required to leave the sink untouched. For the
    // other two errors nothing is demanded of what was written before the failure.
    if (family.metric.empty() || !family.name || family.name->empty()) {
      FUZZ_CHECK(out == "prefix", "a refused family wrote " + printable(out));
    }
    return;
  }
  FUZZ_CHECK(result.has_value(), "text encoding failed: " + printable(result.error().text));
  FUZZ_CHECK(out.starts_with("prefix"), "text encoding replaced what the sink held");
  // Skips the six characters of "prefix"; the number has to follow if that word changes.
  std::string_view text = std::string_view(out).substr(6);

  // The text format cannot carry a label without a name or value; gathering never makes one.
  for (const Metric& m : family.metric) {
    // This has to run before expectedSamples, which dereferences both the name and the value of
    // each label.
    for (const LabelPair& pair : m.label) {
      if (!pair.name || !pair.value) return;
    }
  }
  std::optional<ParsedText> parsed = parseText(text, *family.name);
  FUZZ_CHECK(parsed.has_value(), "text output does not parse: " + printable(text));
  // Compares optionals, so a family without help must give no HELP line and an empty help must
  // give one.
  FUZZ_CHECK(parsed->help == family.help,
             "help reads back as " + printable(parsed->help.value_or("<none>")));
  MetricType type = family.type.value_or(MetricType::kCounter);
  FUZZ_CHECK(parsed->type == typeWord(type), "type reads back as " + parsed->type);
  std::vector<Sample> expected = expectedSamples(family);
  // The counts must agree before the loop below indexes both lists with the same position.
  FUZZ_CHECK(parsed->samples.size() == expected.size(),
             std::to_string(parsed->samples.size()) + " sample lines for " +
                 std::to_string(expected.size()) + " in " + printable(text));
  for (size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK(parsed->samples[i] == expected[i], "sample line reads " +
                                                      describe(parsed->samples[i]) +
                                                      ", expected " + describe(expected[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // For libFuzzer, -1 means that the input is not to be added to the corpus.
  if (size > kMaxInput) return -1;
  Input in(data, size);
  MetricFamily family = buildFamily(in);

  std::string delimited;
  // The three protobuf forms must accept whatever buildFamily makes, including unset names and
  // unknown types. Only the text format may refuse a family.
  FUZZ_CHECK(encode(family, Format::kProtoDelimited, delimited).has_value(),
             "delimited encoding failed");
  std::optional<MetricFamily> decoded = decodeDelimited(delimited);
  FUZZ_CHECK(decoded.has_value(), "delimited output does not decode: " + printable(delimited));
  FUZZ_CHECK(sameFamily(*decoded, family), "delimited output decodes to other records: " +
                                               printable(delimited));

  // The compact form is checked against the multi-line one, so both are encoded from the same
  // family before they are compared.
  std::string multiLine;
  std::string compact;
  FUZZ_CHECK(encode(family, Format::kProtoText, multiLine).has_value(), "protobuf text failed");
  FUZZ_CHECK(encode(family, Format::kProtoCompact, compact).has_value(), "compact text failed");
  FUZZ_CHECK(compact == foldToCompact(multiLine),
             "compact form " + printable(compact) + " is not the folded " + printable(multiLine));

  checkTextFormat(family);
  return 0;
}
