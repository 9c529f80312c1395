/*
 * Builds metric records in one expression, so that a test can state its input next to the expected
 * output. Each metric builder converts the labels with labelPairs and sets one kind of value,
 * leaving the other kinds unset; family then wraps finished metrics with a name, help and type.
 * Nothing is validated, sorted or deduplicated, which lets tests build records that an encoder or
 * a registry might refuse.
 */
#pragma once
// Short builders of metric records for the encoder and gathering tests.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/model.h"

namespace voltkeeper::metrics::testing {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Keeps the given order and any duplicates. Both name and value are set in each pair, even when
// empty; a test that needs an unset one has to build the LabelPair itself.
inline std::vector<LabelPair> labelPairs(const Labels& labels) {
  std::vector<LabelPair> out;
  for (const auto& [name, value] : labels) out.push_back(LabelPair{name, value});
  return out;
}

inline Metric gaugeMetric(double value, const Labels& labels = {},
                          std::optional<int64_t> timestampMs = std::nullopt) {
  Metric m;
  m.label = labelPairs(labels);
  // The value counts as set even when it is 0, unlike in a default GaugeValue.
  m.gauge = GaugeValue{value};
  m.timestampMs = timestampMs;
  return m;
}

inline Metric counterMetric(double value, const Labels& labels = {}) {
  Metric m;
  m.label = labelPairs(labels);
  m.counter = CounterValue{value};
  return m;
}

inline Metric untypedMetric(double value, const Labels& labels = {}) {
  Metric m;
  m.label = labelPairs(labels);
  m.untyped = UntypedValue{value};
  return m;
}

inline Metric summaryMetric(uint64_t count, double sum,
                            const std::vector<std::pair<double, double>>& quantiles,
                            const Labels& labels = {}) {
  Metric m;
  m.label = labelPairs(labels);
  Summary s;
  s.sampleCount = count;
  s.sampleSum = sum;
  // The pairs are quantile first, then its value. With no pairs the metric still has a summary,
  // with count and sum set and an empty list.
  for (const auto& [q, v] : quantiles) s.quantile.push_back(Quantile{q, v});
  m.summary = std::move(s);
  return m;
}

inline Metric histogramMetric(uint64_t count, double sum,
                              const std::vector<std::pair<double, uint64_t>>& buckets,
                              const Labels& labels = {}) {
  Metric m;
  m.label = labelPairs(labels);
  Histogram h;
  h.sampleCount = count;
  h.sampleSum = sum;
  // The order is swapped here: callers write the bound first, Bucket takes the count first. The
  // pair {0.5, 1} becomes a bucket with count 1 and bound 0.5. Counts are passed on as given, so
  // callers must supply them already cumulated.
  for (const auto& [bound, cumulative] : buckets) h.bucket.push_back(Bucket{cumulative, bound});
  m.histogram = std::move(h);
  return m;
}

// Name, help and type end up set whatever is passed, so an empty string is a present but empty
// field. For a family with unset fields, start from a default MetricFamily.
inline MetricFamily family(std::string name, std::string help, MetricType type,
                           std::vector<Metric> metrics) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  f.metric = std::move(metrics);
  return f;
}

}  // namespace voltkeeper::metrics::testing
