#pragma once
// The records of one gathering, mirroring the io.prometheus.client messages field for field.
// Every field has explicit presence: a set zero or empty string is not an unset field.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace voltkeeper::metrics {

// Values of io.prometheus.client.MetricType. Any int32 may be held; encoders reject the rest.
enum class MetricType : int32_t {
  kCounter = 0,
  kGauge = 1,
  kSummary = 2,
  kUntyped = 3,
  kHistogram = 4,
};

struct LabelPair {
  std::optional<std::string> name;   // field 1
  std::optional<std::string> value;  // field 2
};

struct GaugeValue {
  std::optional<double> value;  // field 1
};

struct CounterValue {
  std::optional<double> value;  // field 1
};

struct UntypedValue {
  std::optional<double> value;  // field 1
};

struct Quantile {
  std::optional<double> quantile;  // field 1
  std::optional<double> value;     // field 2
};

struct Summary {
  std::optional<uint64_t> sampleCount;  // field 1
  std::optional<double> sampleSum;      // field 2
  std::vector<Quantile> quantile;       // field 3
};

struct Bucket {
  std::optional<uint64_t> cumulativeCount;  // field 1
  std::optional<double> upperBound;         // field 2
};

struct Histogram {
  std::optional<uint64_t> sampleCount;  // field 1
  std::optional<double> sampleSum;      // field 2
  std::vector<Bucket> bucket;           // field 3
};

struct Metric {
  std::vector<LabelPair> label;          // field 1
  std::optional<GaugeValue> gauge;       // field 2
  std::optional<CounterValue> counter;   // field 3
  std::optional<Summary> summary;        // field 4
  std::optional<UntypedValue> untyped;   // field 5
  std::optional<int64_t> timestampMs;    // field 6
  std::optional<Histogram> histogram;    // field 7
};

struct MetricFamily {
  std::optional<std::string> name;  // field 1
  std::optional<std::string> help;  // field 2
  std::optional<MetricType> type;   // field 3
  std::vector<Metric> metric;       // field 4
};

}  // namespace voltkeeper::metrics
